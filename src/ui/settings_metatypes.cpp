#include "ui/settings_metatypes.h"

namespace brivane {

void register_settings_metatypes()
{
    qRegisterMetaType<AppSettings>("brivane::AppSettings");
    qRegisterMetaType<GeminiSettings>("brivane::GeminiSettings");
}

} // namespace brivane
