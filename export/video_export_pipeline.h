#pragma once
// The second half of a video export's frame loop: rendered frames go to writer threads (one for
// the encoder pipe, one per core for PNG files) so that the next frames render while these are
// written, and the thread that renders never waits on an encoder longer than it chooses to.
#include <algorithm>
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

// Writes items on `workers` threads of its own, each taking the oldest item waiting, with at most
// `capacity` items waiting. One worker writes them in the order they were pushed; more take them in
// that order and finish them in any order. The first failure (the text `write` returns, or an
// exception's message) stops the writing: items still waiting are dropped, those being written
// are finished and push answers false. After close() (or that failure) the last worker to end
// runs `finish`, where encoders are closed, since waiting for them can take long.
template <typename Item>
class WriterThreads {
 public:
  // Returns the failure text, or an empty string when the item was written.
  using Write = std::function<std::string(Item& item)>;
  using Finish = std::function<void()>;
  using Stop = std::function<bool()>;

  explicit WriterThreads(Write write, size_t capacity = 2, Finish finish = {}, size_t workers = 1)
      : write_(std::move(write)), finish_(std::move(finish)), capacity_(capacity == 0 ? 1 : capacity) {
    workers = workers == 0 ? 1 : workers;
    running_ = workers;
    threads_.reserve(workers);
    try {
      for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ -= workers - threads_.size();
      }
      abandon();
      joinAll();
      throw;
    }
  }
  // Abandons and joins: whoever kept a worker writing (a busy encoder) must be stopped first.
  ~WriterThreads() {
    abandon();
    joinAll();
  }
  WriterThreads(const WriterThreads&) = delete;
  WriterThreads& operator=(const WriterThreads&) = delete;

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
  // Items pushed and not yet taken by a worker.
  size_t waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
  }
  // No more items: the workers write those waiting, the last runs `finish`, all end. Returns at once.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
  }
  // Drops the items waiting; those being written are finished and `finish` does not run.
  void abandon() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandoned_ = true;
      closing_ = true;
      waiting_.clear();
    }
    changed_.notify_all();
  }
  // True once every worker has nothing left to do; waits at most `timeout` for it.
  bool waitDone(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return running_ == 0; });
  }
  // Closes, then waits until every worker has ended. Returns the failure text, empty after success.
  std::string finish() {
    close();
    joinAll();
    return error();
  }
  // The failure text so far, empty while writing goes well.
  std::string error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  void run() {
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !waiting_.empty() || closing_ || !error_.empty(); });
        if (abandoned_ || !error_.empty() || waiting_.empty()) break;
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
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_.empty()) error_ = std::move(failure);
        waiting_.clear();
      }
      changed_.notify_all();
      break;
    }
    bool last = false;
    bool finishing = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = running_ == 1;
      finishing = last && !abandoned_;
      // The last worker stays counted until `finish` has run.
      if (!last) --running_;
    }
    if (finishing && finish_) finish_();
    if (last) {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = 0;
    }
    changed_.notify_all();
  }
  void joinAll() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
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
  size_t running_ = 0;
  std::vector<std::thread> threads_;
};

// One PNG encoder per core: encoding, not rendering, sets the pace of a PNG sequence.
inline size_t pngWriterCount() { return std::max<size_t>(1, std::thread::hardware_concurrency()); }

using FrameWriterThreads = WriterThreads<RenderedFrame>;

}  // namespace media
