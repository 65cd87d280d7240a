/*
 * Keeps back work until its input's place in the order is reached. InOrder queues callbacks per
 * input and runs them under its mutex; Turns blocks the calling thread on a counter, which a Turn
 * moves on, at the latest from its destructor.
 */
#include "run/job_order.h"

#include <utility>

namespace vcli {

InOrder::InOrder(std::size_t inputs) : held_(inputs), finished_(inputs, false) {}

void InOrder::Run(std::function<void()> &event) {
    if (error_) {
        return;
    }
    try {
        event();
    } catch (...) {
        error_ = std::current_exception();
    }
}

void InOrder::Post(std::size_t index, std::function<void()> event) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (index == head_) {
        // The event runs with lock_ held and the mutex is not recursive, so an event must not call
        // back into this object.
        Run(event);
    } else {
        held_[index].push_back(std::move(event));
    }
}

void InOrder::Finish(std::size_t index) {
    const std::lock_guard<std::mutex> hold(lock_);
    finished_[index] = true;
    // With inputs 0 and 2 finished, head_ waits at 1; when 1 finishes, the held events of 2 run
    // and head_ goes straight on to 3.
    while (head_ < finished_.size() && finished_[head_]) {
        ++head_;
        if (head_ < held_.size()) {
            for (std::function<void()> &event : held_[head_]) {
                Run(event);
            }
            held_[head_].clear();
            held_[head_].shrink_to_fit();
        }
    }
}

void InOrder::RethrowFirstError() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (error_) {
        std::rethrow_exception(error_);
    }
}

void Turns::Wait(std::size_t index) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return next_ == index; });
}

void Turns::Pass(std::size_t index) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        next_ = index + 1;
    }
    changed_.notify_all();
}

Turn::~Turn() {
    Pass();
}

void Turn::Take() {
    if (!taken_) {
        turns_.Wait(index_);
        taken_ = true;
    }
}

void Turn::Pass() {
    if (passed_) {
        return;
    }
    // Passing without waiting would set next_ past inputs that have not gone yet.
    Take();
    turns_.Pass(index_);
    passed_ = true;
}

}  // namespace vcli
