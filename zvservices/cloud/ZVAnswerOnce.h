#pragma once
// Every request of the cloud client ends with exactly one answer, also when a step of it throws.
//
// An operation runs as a chain of steps on the client's workers (form the request, read network
// time, sign, send, read the answer), each started by the one before. A step that threw would end
// the chain with nobody answered, and the caller would wait for ever. ZVAnswerOnce holds the
// caller's handler and lets the first answer through, no other; zvAnsweringIfThrown() wraps a
// step so that what it throws is logged ("Unhandled exception occurred. Exception: ...") and,
// unless the handler has had its answer, answered to it as ZVServiceErrorUnhandledException. A
// handler that throws itself has had its answer: it is logged, not called again.
//
// Threads: any; the handler runs on the thread of the step that answers.

#include "zvservices/cloud/ZVServiceErrors.h"

#include "zvapiusb/transport/ZvQueuedCall.h"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

namespace zvservices {

/// Logs a step's exception; the error to answer with.
zvapiusb::ZvError ZVLogStepThrown(const std::exception *thrown);

template <class Handler>
class ZVAnswerOnce {
public:
    explicit ZVAnswerOnce(Handler handler) : state_(std::make_shared<State>(std::move(handler))) {}

    /// Answers the handler, unless it had its answer already.
    template <class Answer>
    void operator()(Answer &&answer) const {
        if (!state_->answered.exchange(true) && state_->handler)
            state_->handler(std::forward<Answer>(answer));
    }

    /// Answers a step's exception (logged).
    void answerThrown(const std::exception *thrown) const {
        const zvapiusb::ZvError error = ZVLogStepThrown(thrown);
        zvapiusb::zvRunLogged("A cloud request's handler", [&] { (*this)(error); });
    }

private:
    struct State {
        explicit State(Handler h) : handler(std::move(h)) {}
        Handler handler;
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<State> state_;
};

/// The step, run so that what it throws answers the handler (see above). The result takes any
/// arguments and hands them on, so it fits wherever the step was to go.
template <class Handler, class Step>
auto zvAnsweringIfThrown(const ZVAnswerOnce<Handler> &answer, Step step) {
    return [answer, step = std::move(step)](auto &&...args) mutable {
        try {
            step(std::forward<decltype(args)>(args)...);
        } catch (const std::exception &e) {
            answer.answerThrown(&e);
        } catch (...) {
            answer.answerThrown(nullptr);
        }
    };
}

}  // namespace zvservices
