/* Stand-in libavcodec for the loader's refusal cases: every entry point the loader resolves, each
 * failing, with the major version FAKE_AVCODEC_MAJOR; FAKE_WITHOUT_SEND_PACKET leaves one out. */
#include <stddef.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT unsigned avcodec_version(void) { return (unsigned)FAKE_AVCODEC_MAJOR << 16; }
EXPORT unsigned avutil_version(void) { return 57u << 16; }
EXPORT const void* avcodec_find_decoder(int id) { return NULL; }
EXPORT void* avcodec_alloc_context3(const void* codec) { return NULL; }
EXPORT int avcodec_open2(void* context, const void* codec, void** options) { return -1; }
#ifndef FAKE_WITHOUT_SEND_PACKET
EXPORT int avcodec_send_packet(void* context, const void* packet) { return -1; }
#endif
EXPORT int avcodec_receive_frame(void* context, void* frame) { return -1; }
EXPORT void avcodec_flush_buffers(void* context) {}
EXPORT void avcodec_free_context(void** context) {}
EXPORT void* av_frame_alloc(void) { return NULL; }
EXPORT void av_frame_free(void** frame) {}
EXPORT void* av_packet_alloc(void) { return NULL; }
EXPORT void av_packet_free(void** packet) {}
