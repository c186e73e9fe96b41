// One answer that a platform callback gives once, on any thread, possibly
// after the asker stopped waiting. The asker and the callback share the
// record; an answer that comes too late is destroyed by the callback, so a
// late instance or view controller never leaks and never reaches a caller
// that is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace zent::host::au {

template <class T>
class LateAnswer {
 public:
  // The callback's side: keeps `value` for the asker, or drops it when the
  // asker gave up or was answered already.
  void give(T value) {
    std::unique_lock lock(mutex);
    if (abandoned || answer) {
      lock.unlock();
      return;  // `value` goes here, outside the lock
    }
    answer.emplace(std::move(value));
    answered.notify_all();
  }

  // The asker's side: the answer, or nothing after `limit` (and then every
  // later answer is dropped).
  std::optional<T> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    if (!answered.wait_for(lock, limit, [&] { return answer.has_value(); })) {
      abandoned = true;
      return std::nullopt;
    }
    return std::move(answer);
  }

 private:
  std::mutex mutex;
  std::condition_variable answered;
  bool abandoned = false;
  std::optional<T> answer;
};

}  // namespace zent::host::au
