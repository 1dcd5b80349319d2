/*
 * Carries SDK notifications and stop requests to the main loop through one process-wide queue and
 * an eventfd. Callback appends under mutex_ and then wakes the descriptor; both Take overloads
 * reset the descriptor first and then remove events. InstallStopSignals routes signals into the
 * same wake-up through an atomic flag, so one poll covers both. DescribeEvent stands apart and
 * turns an event's two numbers into text.
 */
#include "tools/tovexplay/event_queue.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tovexplay {

// Non-blocking, so that Take comes back with an empty list when nothing is pending instead of
// hanging in read.
EventQueue::EventQueue() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventQueue& EventQueue::Get() {
  static EventQueue queue;
  return queue;
}

void EventQueue::Callback(KVNET_HANDLE handle, int32_t event, int32_t detail, uint32_t) {
  EventQueue& q = Get();
  {
    MutexLock g(q.mutex_);
    q.events_.push_back({handle, event, detail});
  }
  q.Wake();
}

void EventQueue::Wake() {
  const uint64_t one = 1;
  // A full counter is still readable: nothing is lost when this write fails.
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

// Reads the descriptor before emptying the queue. An event that arrives in between is taken now
// and leaves at worst one spare wake-up; in the opposite order its wake-up could be swallowed
// while the event stayed queued, unnoticed.
std::vector<SdkEvent> EventQueue::Take() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
  MutexLock g(mutex_);
  std::vector<SdkEvent> taken;
  taken.swap(events_);
  return taken;
}

std::vector<SdkEvent> EventQueue::Take(KVNET_HANDLE handle) {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
  MutexLock g(mutex_);
  std::vector<SdkEvent> taken;
  std::erase_if(events_, [&](const SdkEvent& e) {
    if (e.handle != handle) return false;
    taken.push_back(e);
    return true;
  });
  return taken;
}

// Runs inside a signal handler, so it must not lock mutex_: the interrupted thread could be
// holding it, and the handler would then wait for ever.
void EventQueue::RequestStop() {
  stop_requested_.store(true, std::memory_order_relaxed);
  Wake();
}

namespace {

void OnStopSignal(int) { EventQueue::Get().RequestStop(); }

}  // namespace

void InstallStopSignals() {
  EventQueue::Get();  // the eventfd exists before a signal can need it
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // A closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) end a run as cleanly as Ctrl-C and a kill:
  // the recordings are closed with their index.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::string DescribeEvent(int32_t event, int32_t detail) {
  switch (event) {
    case KVNET_EVENT_LINK:
      switch (detail) {
        case KVNET_LINK_CONNECTED: return "connected";
        case KVNET_LINK_CONNECTING: return "connecting";
        case KVNET_LINK_LOST: return "stream lost, reconnecting";
        case KVNET_LINK_RETRYING: return "connection failed, retrying";
        case KVNET_LINK_GIVEN_UP: return "gave up connecting";
        default: break;
      }
      break;
    case KVNET_EVENT_MOTION: {
      if (detail == 0) return "motion: none";
      std::string regions;
      int count = 0;
      for (int i = 0; i < 32; ++i) {
        // detail is a bit mask: 5 has bits 0 and 2 set and gives "motion in regions 0 2". The
        // unsigned cast keeps the test of bit 31 well defined when detail is negative.
        if ((uint32_t(detail) & (1u << i)) == 0) continue;
        regions += " " + std::to_string(i);
        ++count;
      }
      return std::string(count > 1 ? "motion in regions" : "motion in region") + regions;
    }
    case KVNET_EVENT_RECORD:
      switch (detail) {
        case KVNET_RECORD_BEGUN: return "recording started";
        case KVNET_RECORD_STOPPED: return "recording stopped";
        case KVNET_ALARM_RECORD_BEGUN: return "alarm recording started";
        case KVNET_ALARM_RECORD_STOPPED: return "alarm recording stopped";
        case KVNET_RECORD_STOPPED_BY_SDK:
          return "the SDK ended the recording (time limit, size limit or format change)";
        case KVNET_ALARM_RECORD_STOPPED_BY_SDK: return "the SDK ended the alarm recording (time limit)";
        default: break;
      }
      break;
    case KVNET_EVENT_FILE_END:
      if (detail == 0) return "end of file";
      break;
    default:
      break;
  }
  return "event " + std::to_string(event) + "/" + std::to_string(detail);
}

}  // namespace tovexplay
