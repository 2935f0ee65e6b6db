// Lifeline: whether an object still takes the threads that reach it from outside its own
// control (a callback it handed to a connection, a handler it registered on a server it does
// not own, a task of another component). It is shared (std::shared_ptr) between the object and
// every such callback, so it outlives the object. A callback enters it before it touches the
// object and leaves it when done; the object's destructor first refuses new entries and then
// waits, within a bound, for the callbacks inside to leave, so that no callback reaches a freed
// object.
//
// Thread safety: every method is safe for concurrent use.
#ifndef MAVREL_BASE_LIFELINE_H_
#define MAVREL_BASE_LIFELINE_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace mavrel {

class Lifeline {
 public:
  // One thread inside for as long as it lives, when it could enter (operator bool).
  class Scope {
   public:
    explicit Scope(std::shared_ptr<Lifeline> line)
        : line_(std::move(line)), in_(line_ != nullptr && line_->Enter()) {}
    ~Scope() {
      if (in_) line_->Leave();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    explicit operator bool() const { return in_; }

   private:
    std::shared_ptr<Lifeline> line_;
    bool in_;
  };

  static std::shared_ptr<Lifeline> Make() { return std::make_shared<Lifeline>(); }

  // False once Refuse() was called; otherwise the caller is inside until Leave().
  bool Enter() {
    std::lock_guard<std::mutex> lock(mu_);
    if (refused_) return false;
    ++inside_;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--inside_ == 0) cv_.notify_all();
  }
  // Nothing enters any more. Idempotent.
  void Refuse() {
    std::lock_guard<std::mutex> lock(mu_);
    refused_ = true;
  }
  // Waits up to `bound` for the threads inside to leave; returns how many are still inside.
  int Wait(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, bound, [&] { return inside_ == 0; });
    return inside_;
  }
  // Refuse(), then Wait(bound).
  int Close(std::chrono::milliseconds bound) {
    Refuse();
    return Wait(bound);
  }
  bool refused() const {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool refused_ = false;  // GUARDED_BY(mu_)
  int inside_ = 0;        // GUARDED_BY(mu_)
};

}  // namespace mavrel

#endif  // MAVREL_BASE_LIFELINE_H_
