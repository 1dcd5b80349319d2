/*
 * hi_voice.h - voice engine library (lib_VoiceEngine_dll.so).
 *
 * G.711 A-law / mu-law and G.726 (16, 24, 32, 40 kbit/s) voice frames to and from 16-bit mono PCM at
 * 16 000 samples per second. The codecs run at 8 kHz; decoding resamples 1:2 and encoding 2:1 with a
 * low-pass resampler whose history is kept in the state block, so consecutive frames of one stream
 * join without a discontinuity.
 *
 * Voice frame (little-endian):
 *
 *   byte 0     0x00
 *   byte 1     0x01
 *   bytes 2-3  payload length in 16-bit words, signed 16-bit
 *   bytes 4-   payload: one byte per sample for G.711; G.726 code words packed from the least
 *              significant bit of each byte upwards ("G726-nn" packing of RFC 3551, section 4.5.4)
 *
 * State block: HI_VOICE_STATE_SIZE bytes of caller memory, any alignment, one per stream and direction.
 * A reset prepares it for one codec and direction; it may be reset again at any time (a new stream) and
 * simply freed afterwards: the library keeps no resource on the block's behalf. The block is plain data
 * and holds no pointer into itself. Calls on different blocks may run on different threads at once;
 * one block must not be used by two threads at the same time.
 *
 * Every operation returns HI_VOICE_OK (0) on success and a negative HI_VOICE_ERR_* code on failure.
 */
#ifndef HI_VOICE_H
#define HI_VOICE_H

#include <stdint.h>

#if defined(HI_VOICE_BUILDING)
#define HI_VOICE_API __attribute__((visibility("default")))
#else
#define HI_VOICE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Codec identifiers. */
#define HI_VOICE_CODEC_G711A 1    /* "PCMA" */
#define HI_VOICE_CODEC_G711U 2    /* "PCMU" */
#define HI_VOICE_CODEC_G726_16 4  /* "G726-16" */
#define HI_VOICE_CODEC_G726_24 5  /* "G726-24" */
#define HI_VOICE_CODEC_G726_32 6  /* "G726-32" */
#define HI_VOICE_CODEC_G726_40 7  /* "G726-40" */

/* Size in bytes of the caller-owned state block. */
#define HI_VOICE_STATE_SIZE 1024

/* The voice frame header. */
#define HI_VOICE_HEADER_SIZE 4
/* Largest payload a frame may carry, in 16-bit words (4 096 bytes). */
#define HI_VOICE_MAX_PAYLOAD_WORDS 2048
/* Largest frame, header included: the size of a buffer that any encoded frame fits. */
#define HI_VOICE_MAX_FRAME_SIZE (HI_VOICE_HEADER_SIZE + 2 * HI_VOICE_MAX_PAYLOAD_WORDS)
/* Most 16 kHz samples one frame decodes to (a full G.726-16 frame): the size of a buffer that any
 * decoded frame fits. A 20 ms frame gives 320. */
#define HI_VOICE_MAX_DECODED_SAMPLES (2 * HI_VOICE_MAX_PAYLOAD_WORDS * 8)
/* Most 16 kHz samples one call may encode (a full G.711 frame). */
#define HI_VOICE_MAX_ENCODE_SAMPLES (2 * HI_VOICE_MAX_PAYLOAD_WORDS * 2)

/* Results. */
#define HI_VOICE_OK 0
#define HI_VOICE_ERR_ARGUMENT (-1) /* a null pointer */
#define HI_VOICE_ERR_CODEC (-2)    /* not one of the codec identifiers above */
#define HI_VOICE_ERR_STATE (-3)    /* the block was not reset (successfully) for this direction */
#define HI_VOICE_ERR_HEADER (-4)   /* the frame does not start with 00 01 */
#define HI_VOICE_ERR_LENGTH (-5)   /* a length out of range or not a whole number of code words */
#define HI_VOICE_ERR_MEMORY (-6)   /* kept for callers; the converter needs no memory of its own now */

/* Prepares `state` for decoding a stream of `codec`. On failure the block is left unusable: every
 * decode on it fails until a successful reset. */
HI_VOICE_API int32_t HI_VOICE_DecReset(void* state, int32_t codec);

/* Decodes one voice frame. `frame` must hold the 4-byte header and the whole payload it announces.
 * The payload length must be 1 ... HI_VOICE_MAX_PAYLOAD_WORDS words and a whole number of code words
 * (for G.726-24 a multiple of 3 bytes, for G.726-40 a multiple of 5). On success `*sample_count`
 * 16 kHz samples (twice the frame's 8 kHz samples) are in `samples`, which must have room for
 * HI_VOICE_MAX_DECODED_SAMPLES or for twice the frame's sample count. On failure `*sample_count` is 0
 * and the stream's state is unchanged, so that dropping the frame is safe. */
HI_VOICE_API int32_t HI_VOICE_DecodeFrame(void* state, const void* frame, int16_t* samples,
                                          int32_t* sample_count);

/* Prepares `state` for encoding a stream of `codec`. On failure the block is left unusable. */
HI_VOICE_API int32_t HI_VOICE_EncReset(void* state, int32_t codec);

/* Encodes `sample_count` samples of 16 kHz PCM into one voice frame at `frame` (room for
 * HI_VOICE_MAX_FRAME_SIZE bytes, or 4 + the payload). The count must be positive, at most
 * HI_VOICE_MAX_ENCODE_SAMPLES and give a whole number of payload words: a multiple of 4 for G.711,
 * 8 for G.726-32, 16 for G.726-16 and 32 for G.726-24 and -40 (320, 20 ms, suits every codec).
 * The frame's size is 4 + 2 * (bytes 2-3, little-endian); byte 2 alone gives it while the payload is
 * under 256 words (a G.711 frame of up to 1 020 samples). On failure nothing is written and the
 * stream's state is unchanged. */
HI_VOICE_API int32_t HI_VOICE_EncodeFrame(void* state, const int16_t* samples, void* frame,
                                          int32_t sample_count);

#ifdef __cplusplus
}
#endif

#endif /* HI_VOICE_H */
