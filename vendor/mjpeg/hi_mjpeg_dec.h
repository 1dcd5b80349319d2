/*
 * libhi_mjpeg_dec_w: the JPEG decoder for MJPEG video streams.
 *
 * One decoder instance per stream. Every picture comes out as planar YUV 4:2:0 (chroma planes of half
 * width and half height, rounded up), whatever the sampling of the JPEG: 4:2:2, 4:4:4, 4:4:0 and 4:1:1
 * chroma is resampled to 4:2:0 and a greyscale image gets neutral chroma (128).
 *
 * Thread safety: different instances may be used from different threads at once; one instance must
 * not be used by two threads at a time. Compiles as C and as C++.
 */
#ifndef HI_MJPEG_DEC_H
#define HI_MJPEG_DEC_H

#include <stdint.h>

#if defined(HI_MJPEG_DEC_BUILDING)
#define HI_MJPEG_DEC_API __attribute__((visibility("default")))
#else
#define HI_MJPEG_DEC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HiMJPEGDecoder* HI_MJPEG_DEC_HANDLE; /* null = no decoder */

/* Creation attributes: seven 32-bit words. Only the maximum picture size is read; it sizes the
 * picture buffers up front. Pictures larger than it are still decoded (the buffers grow), up to
 * HI_MJPEG_DEC_MAX_DIMENSION on either side. Put 0 in the reserved words. */
typedef struct HI_MJPEG_DEC_ATTR {
  uint32_t reserved0[2];
  uint32_t max_width;
  uint32_t max_height;
  uint32_t reserved1[3];
} HI_MJPEG_DEC_ATTR;

/* A decoded picture. The planes belong to the decoder and stay valid until the next
 * HiMJPEGDecFrame or HiMJPEGDecDestroy on the same handle. Rows of the U and V planes are
 * (height + 1) / 2, each of (width + 1) / 2 samples. chroma_stride is always luma_stride / 2. */
typedef struct HI_MJPEG_PICTURE {
  uint8_t* y;
  uint8_t* u; /* Cb */
  uint8_t* v; /* Cr */
  uint32_t width;
  uint32_t height;
  uint32_t luma_stride;
  uint32_t chroma_stride;
} HI_MJPEG_PICTURE;

#define HI_MJPEG_DEC_MAX_DIMENSION 8192

/* Results of HiMJPEGDecFrame. */
#define HI_MJPEG_DEC_OK 0
#define HI_MJPEG_DEC_ERR_ARGUMENT (-1)    /* null handle, data or picture, or empty data */
#define HI_MJPEG_DEC_ERR_STREAM (-2)      /* not a JPEG, corrupt or truncated */
#define HI_MJPEG_DEC_ERR_UNSUPPORTED (-3) /* colour space other than YCbCr/grey, unusual sampling */
#define HI_MJPEG_DEC_ERR_TOO_LARGE (-4)   /* a side over HI_MJPEG_DEC_MAX_DIMENSION */
#define HI_MJPEG_DEC_ERR_MEMORY (-5)

/* Creates a decoder; null when attr is null or memory runs out. */
HI_MJPEG_DEC_API HI_MJPEG_DEC_HANDLE HiMJPEGDecCreate(const HI_MJPEG_DEC_ATTR* attr);

/* Decodes one whole JPEG image of length bytes. reserved0, reserved1 and reserved2 are ignored
 * (pass 0). Returns HI_MJPEG_DEC_OK and fills *picture, or a negative HI_MJPEG_DEC_ERR_* code and
 * leaves *picture untouched. Any damage to the image, including a missing end, is an error: no
 * partial picture is returned. */
HI_MJPEG_DEC_API int32_t HiMJPEGDecFrame(HI_MJPEG_DEC_HANDLE handle, const uint8_t* data, uint32_t length,
                                         uint32_t reserved0, uint32_t reserved1, HI_MJPEG_PICTURE* picture,
                                         uint32_t reserved2);

/* Destroys a decoder; a null handle is ignored. */
HI_MJPEG_DEC_API void HiMJPEGDecDestroy(HI_MJPEG_DEC_HANDLE handle);

#ifdef __cplusplus
}
#endif

#endif /* HI_MJPEG_DEC_H */
