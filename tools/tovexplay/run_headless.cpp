// The headless mode: no window; the stream is decoded for snapshots, recorded as asked, and the run
// ends after --seconds with a summary. Success means the stream was received and every file asked
// for was written.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tools/tovexplay/event_queue.h"
#include "tools/tovexplay/exit_status.h"
#include "tools/tovexplay/output.h"
#include "tools/tovexplay/player.h"
#include "tools/tovexplay/run.h"

namespace tovexplay {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(50);

}  // namespace

int RunHeadless(const Options& options, const Target& target) {
  std::string error;
  Player player(options);
  const bool started = target.file.empty()
                           ? player.StartLive(target.address, target.http_port, target.label, 0, &error)
                           : player.OpenFile(target.file, 0, &error);
  if (!started) {
    Complain(error);
    return target.file.empty() ? kExitFailure : kExitFileError;
  }
  Say("headless: playing " + target.label + " for " + std::to_string(options.seconds) + " s");

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(options.seconds);
  auto next_tick = start + std::chrono::seconds(1);
  bool record_started = false, alarm_started = false, snapshot_asked = !options.snapshot;
  std::string description;
  int status = 0;
  while (true) {
    if (!KeepPlaying(player, target, &status)) break;
    const bool playing = player.source() == Source::kFile || player.ever_connected();
    if (playing) {
      if (options.record && !record_started) {
        record_started = true;
        player.StartRecording();
      }
      if (options.alarm_record && !alarm_started) {
        alarm_started = true;
        player.StartAlarmRecording(options.seconds);
      }
      // The SDK takes a snapshot request once its display runs; until then it is asked again.
      if (!snapshot_asked) snapshot_asked = player.RequestSnapshot(true);
      if (description.empty()) description = player.StreamDescription();
    }
    if (player.source() == Source::kFile && player.at_end()) break;
    player.CheckSnapshots();
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (now >= next_tick) {
      player.Tick();
      next_tick = std::max(next_tick + std::chrono::seconds(1), now);
    }
    // Notifications wake the loop through the queue's descriptor; only a pending snapshot (a file
    // being written) or a start still to make is looked at on a short poll.
    const bool waiting_for_something = player.snapshots_pending() || !snapshot_asked ||
                                       (options.record && !record_started) ||
                                       (options.alarm_record && !alarm_started) || description.empty();
    const Clock::duration poll_interval = waiting_for_something ? Clock::duration(kPollInterval) : next_tick - now;
    const auto wait = std::min<Clock::duration>({poll_interval, next_tick - now, deadline - now});
    pollfd fd{EventQueue::Get().wake_fd(), POLLIN, 0};
    poll(&fd, 1, int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())));
  }
  player.Tick();  // the last rates count too
  if (description.empty()) description = player.StreamDescription();
  const bool connected = player.source() == Source::kFile || player.ever_connected();
  player.Stop();

  const bool media = player.media();
  Say("summary: " + target.label + ": " + (media ? "stream received" : "no stream received") +
      (description.empty() ? "" : ", " + description));
  PrintFiles(player);
  if (status != 0) return status;
  if (!connected) return NotReached(target);
  if (!media) return NoMedia(player, target);
  if (!snapshot_asked) {
    Complain("no snapshot: the SDK never had a picture to take");
    return kExitNotWritten;
  }
  return RecordingStatus(player);
}

}  // namespace tovexplay
