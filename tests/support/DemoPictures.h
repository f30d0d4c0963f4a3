// The demo pictures shipped with the model package: the real photos unit tests may read.
#pragma once

#include <string>

namespace test_support {

// sample1.jpg … sample6.jpg of the model package's demo folder, by number.
inline std::string DemoPicture(int aNumber)
{
    return std::string(QUORVEX_DEMO_DIR) + "/sample" + std::to_string(aNumber) + ".jpg";
}

}  // namespace test_support
