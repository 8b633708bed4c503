#pragma once
// The sink of the technician's mouse and keyboard input.

#include <functional>
#include <memory>

#include "telvano/core/error.hpp"
#include "telvano/core/messages.hpp"

namespace telvano::core {

// Applies input events to this computer. Used by one thread at a time; dropping it releases every
// key and button it still holds.
class InputInjector {
public:
    virtual ~InputInjector() = default;
    // Applies one event synchronously; failures are CoreError::Input.
    virtual Status inject(const InputEvent& event) = 0;
};

// Opens a new injector for one session; may be called from any thread.
using InputInjectorFactory = std::function<Result<std::unique_ptr<InputInjector>>()>;

}  // namespace telvano::core
