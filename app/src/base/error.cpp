/*
 * Builds and joins the message chain of an Error. New context goes in at the front, so the text
 * reads from the outermost step to the root cause, as in "a: b: c".
 */
#include "base/error.hpp"

namespace telvano::app {

Error Error::message(std::string text) {
    Error e;
    e.messages_.push_back(std::move(text));
    return e;
}

Error::Error(core::CoreError e) {
    messages_.push_back(e.message());
    if (auto cause = e.cause()) messages_.push_back(std::move(*cause));
    // Comes last because the message and cause are read from e before it is moved away.
    core_ = std::move(e);
}

Error::Error(core::identity::Error e) {
    if (e.source) {
        *this = Error(std::move(*e.source));
        // Must follow the assignment, which replaces the whole chain.
        messages_.insert(messages_.begin(), std::move(e.context));
    } else {
        messages_.push_back(std::move(e.context));
    }
}

Error Error::context(std::string sentence) && {
    messages_.insert(messages_.begin(), std::move(sentence));
    return std::move(*this);
}

Error Error::context(std::string sentence) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(sentence));
}

std::string Error::text() const {
    std::string out;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        if (i > 0) out += ": ";
        out += messages_[i];
    }
    return out;
}

}  // namespace telvano::app
