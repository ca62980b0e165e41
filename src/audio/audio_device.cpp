#include "audio/audio_device.h"

namespace brivane {

std::string AudioDevice::display_name() const
{
    return name + "  ·  " + (kind == "input" ? "input" : "output");
}

} // namespace brivane
