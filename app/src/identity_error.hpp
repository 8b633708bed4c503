#pragma once
// The identity operations' errors in the application's error chain.

#include "error.hpp"
#include "telvano/core/identity.hpp"

namespace telvano::app {

// The step's sentence over its source, or the sentence alone.
inline Error identity_error(core::identity::Error e) {
    if (e.source) return Error(std::move(*e.source)).context(std::move(e.context));
    return Error::message(std::move(e.context));
}

}  // namespace telvano::app
