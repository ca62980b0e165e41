#pragma once
// The settings records travel through Qt signals (window -> shell -> controller) as value types.

#include "gemini/gemini_settings.h"
#include "gpt/app_settings.h"

#include <QMetaType>

Q_DECLARE_METATYPE(brivane::AppSettings)
Q_DECLARE_METATYPE(brivane::GeminiSettings)

namespace brivane {

// Registers both records for queued connections; safe to call more than once.
void register_settings_metatypes();

} // namespace brivane
