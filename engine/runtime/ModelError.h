// The one exception type of the engine: network weights missing or damaged. The library entry points turn
// it into MERR_MODEL_UNAVAILABLE.
#pragma once

#include <stdexcept>

namespace quorvex::engine {

class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quorvex::engine
