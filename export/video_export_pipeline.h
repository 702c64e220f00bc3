#pragma once
// The second half of a video export's frame loop: rendered frames go to a writer thread (the
// encoder pipe or a PNG file) so that the next frame renders while this one is written, and the
// thread that renders never waits on an encoder longer than it chooses to.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ply_export.h"
#include "video_renderer.h"

namespace media {

// One rendered frame on its way out, with the frame's RGB picture when the RGB track wants it.
struct RenderedFrame {
  int64_t index = 0;
  ImageRGB image;
  std::vector<uint8_t> rgbJpeg;
  // A PLY sequence's frame: its points and header comments in place of a picture.
  ply_export::Vertices vertices;
  ply_export::Comments comments;
};

// Writes items in the order they were pushed, on its own thread, with at most `capacity` items
// waiting. The first failure (the text `write` returns, or an exception's message) stops the
// writing: later items are dropped and push answers false. After close() (or that failure) the
// thread runs `finish`, where encoders are closed, since waiting for them can take long.
template <typename Item>
class WriterThread {
 public:
  // Returns the failure text, or an empty string when the item was written.
  using Write = std::function<std::string(Item& item)>;
  using Finish = std::function<void()>;
  using Stop = std::function<bool()>;

  explicit WriterThread(Write write, size_t capacity = 2, Finish finish = {})
      : write_(std::move(write)),
        finish_(std::move(finish)),
        capacity_(capacity == 0 ? 1 : capacity),
        thread_([this] { run(); }) {}
  // Abandons and joins: whoever kept the thread writing (a busy encoder) must be stopped first.
  ~WriterThread() {
    abandon();
    if (thread_.joinable()) thread_.join();
  }
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  // Waits while `capacity` items wait, asking `stop` every 50 ms. False once writing has failed,
  // after close or abandon, or when `stop` answered true.
  bool push(Item item, const Stop& stop = {}) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!error_.empty() || closing_) return false;
      if (waiting_.size() < capacity_) break;
      if (stop && stop()) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    waiting_.push_back(std::move(item));
    lock.unlock();
    changed_.notify_all();
    return true;
  }
  // Items pushed and not yet taken by the thread.
  size_t waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
  }
  // No more items: the thread writes those waiting, runs `finish` and ends. Returns at once.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
  }
  // Drops the items waiting; the one being written is finished and `finish` does not run.
  void abandon() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandoned_ = true;
      closing_ = true;
      waiting_.clear();
    }
    changed_.notify_all();
  }
  // True once the thread has nothing left to do; waits at most `timeout` for it.
  bool waitDone(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return done_; });
  }
  // Closes, then waits until the thread has ended. Returns the failure text, empty after success.
  std::string finish() {
    close();
    if (thread_.joinable()) thread_.join();
    return error();
  }
  // The failure text so far, empty while writing goes well.
  std::string error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  void run() {
    bool abandoned = false;
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !waiting_.empty() || closing_; });
        abandoned = abandoned_;
        if (abandoned || waiting_.empty()) break;
        item = std::move(waiting_.front());
        waiting_.pop_front();
      }
      // Room for the next item while this one is written.
      changed_.notify_all();
      std::string failure;
      try {
        failure = write_(item);
      } catch (const std::exception& exception) {
        failure = exception.what();
      }
      if (failure.empty()) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = std::move(failure);
      waiting_.clear();
      abandoned = abandoned_;
      break;
    }
    if (!abandoned && finish_) finish_();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }

  Write write_;
  Finish finish_;
  size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> waiting_;
  std::string error_;
  bool closing_ = false;
  bool abandoned_ = false;
  bool done_ = false;
  std::thread thread_;
};

using FrameWriterThread = WriterThread<RenderedFrame>;

}  // namespace media
