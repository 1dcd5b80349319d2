/* A host that takes the camera's compressed frames: each one a file in DIR, one index line per frame.
 * Build:  cc frames_example.c $(pkg-config --cflags --libs tovexlink) -pthread
 * Run:    ./a.out HOST:PORT HTTP_PORT DIR SECONDS   (DIR exists; the camera's native or rtsp:// address)
 * The SDK calls on_frame on the client's receiving thread: it only copies the frame into a queue, and
 * the main thread writes the files. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tovexlink/exports.h>

struct frame {
  struct frame* next;
  KVNET_FRAME_INFO info;
  uint8_t bytes[];
};
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct frame *head, *tail;

static void on_frame(KVNET_HANDLE client, const KVNET_FRAME_INFO* f, void* user) {
  (void)client, (void)user;
  struct frame* copy = malloc(sizeof *copy + (size_t)f->length);
  if (!copy) return; /* dropped */
  copy->next = NULL;
  copy->info = *f;
  memcpy(copy->bytes, f->data, (size_t)f->length);
  pthread_mutex_lock(&lock);
  if (tail) tail->next = copy;
  else head = copy;
  tail = copy;
  pthread_mutex_unlock(&lock);
}

/* Writes the queued frames; returns how many, or -1 when a file could not be written. */
static long write_queued(const char* dir, FILE* index, long n) {
  pthread_mutex_lock(&lock);
  struct frame* f = head;
  head = tail = NULL;
  pthread_mutex_unlock(&lock);
  long written = 0, failed = 0;
  while (f) {
    struct frame* next = f->next;
    const char* ext = f->info.is_audio ? "voice" : f->info.codec == KVNET_VIDEO_JPEG ? "jpg"
                      : f->info.codec == KVNET_VIDEO_H265 ? "h265" : "h264";
    char path[4096];
    snprintf(path, sizeof path, "%s/%06ld.%s", dir, n + written, ext);
    FILE* out = fopen(path, "wb");
    if (!out || fwrite(f->bytes, 1, (size_t)f->info.length, out) != (size_t)f->info.length) failed = 1;
    if (out && fclose(out) != 0) failed = 1;
    fprintf(index, "%06ld.%s key %d rtp %u received %lld captured %lld\n", n + written, ext, (int)f->info.key_frame,
            (unsigned)f->info.rtp_time, (long long)f->info.receive_time_us, (long long)f->info.capture_time_us);
    ++written;
    free(f);
    f = next;
  }
  return failed ? -1 : written;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s HOST:PORT HTTP_PORT DIR SECONDS\n", argv[0]);
    return 2;
  }
  char index_path[4096];
  snprintf(index_path, sizeof index_path, "%s/index.txt", argv[3]);
  FILE* index = fopen(index_path, "w");
  if (!index) {
    perror(index_path);
    return 1;
  }
  KVNET_Startup(0, 0, NULL, 0);
  KVNET_HOST_PARAM param;
  memset(&param, 0, sizeof param);
  param.source_kind = 1; /* a live camera; view_enabled 0: nothing is decoded */
  param.profile_number = 1;
  snprintf(param.server_address, sizeof param.server_address, "%s", argv[1]);
  param.http_port_param = atoi(argv[2]);
  KVNET_HANDLE client = KVNET_ClientStart(&param);
  KVNET_SetFrameCallback(client, on_frame, NULL);

  long frames = 0;
  int ok = 1;
  for (int tick = 0; tick < 10 * atoi(argv[4]) && ok; ++tick) {
    struct timespec t = {0, 100000000L};
    nanosleep(&t, NULL);
    const long n = write_queued(argv[3], index, frames);
    if (n < 0) ok = 0;
    else frames += n;
  }
  KVNET_SetFrameCallback(client, NULL, NULL); /* returns once no call runs */
  KVNET_ClientStop(client);
  KVNET_Cleanup();
  const long n = write_queued(argv[3], index, frames);
  if (n < 0 || fclose(index) != 0) ok = 0;
  else frames += n;
  printf("%s %ld frames in %s\n", ok ? "wrote" : "could not write", frames, argv[3]);
  return ok && frames > 0 ? 0 : 1;
}
