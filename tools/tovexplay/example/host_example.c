/* A host program of the SDK: start a camera client, follow its events, record three seconds, stop.
 * Build:  cc host_example.c $(pkg-config --cflags --libs tovexlink)
 * Run:    ./a.out HOST:PORT HTTP_PORT ./OUT.avi   (the path names its folder: a bare file name is refused)
 * With TOVEXLINK_LOG=stderr the SDK says on stderr why a step failed. */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tovexlink/exports.h>

static atomic_int connected;

/* Runs on the SDK's own threads: keep it short, share only thread-safe state. */
static void on_event(KVNET_HANDLE client, int32_t event, int32_t detail, uint32_t user_data) {
  (void)client, (void)user_data;
  printf("event %d/%d\n", (int)event, (int)detail); /* 1/0 connected, 6/0 recording begun, ... */
  fflush(stdout);
  if (event == KVNET_EVENT_LINK && detail == KVNET_LINK_CONNECTED) atomic_store(&connected, 1);
}

static void wait_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s HOST:PORT HTTP_PORT ./OUT.avi\n", argv[0]);
    return 2;
  }
  KVNET_Startup(0, 0, on_event, 0);
  KVNET_SetWaitTime(5, 2, 1); /* connect time-out 5 s, 2 retries, 1 s apart */

  KVNET_HOST_PARAM param;
  memset(&param, 0, sizeof param);
  param.source_kind = 1;  /* a live camera */
  param.view_enabled = 1; /* decode; video_window 0 draws nowhere */
  param.profile_number = 1;
  snprintf(param.server_address, sizeof param.server_address, "%s", argv[1]);
  param.http_port_param = atoi(argv[2]);
  KVNET_HANDLE client = KVNET_ClientStart(&param);

  for (int i = 0; i < 100 && !atomic_load(&connected); ++i) wait_ms(100);
  const int recorded = atomic_load(&connected) && KVNET_ClientStartRecord(client, argv[3], 0);
  if (recorded) {
    wait_ms(3000);
    KVNET_ClientStopRecord(client);
  }
  KVNET_ClientStop(client);
  KVNET_Cleanup();
  printf("%s %s\n", recorded ? "recorded" : "could not record", argv[3]);
  return recorded ? 0 : 1;
}
