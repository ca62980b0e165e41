#pragma once
// What the player is told when the desktop's screen sharing gives no pictures: shown in the
// capture card and written to the log. The session goes on without images in each case.

#include "capture/capture_target.h"

namespace brivane {

inline constexpr const char* SCREEN_SHARE_REFUSED_MESSAGE = "画面の共有が許可されませんでした。画像なしで続けます。";
inline constexpr const char* SCREEN_SHARE_PORTAL_MISSING_MESSAGE
    = "画面共有のポータル（xdg-desktop-portal）が見つかりません。画像なしで続けます。";
inline constexpr const char* SCREEN_SHARE_ENDED_MESSAGE = "画面共有が終了しました。画像なしで続けます。";

// On a Wayland desktop the desktop's share dialog, not the program, chooses the window.
inline constexpr const char* SCREEN_SHARE_WINDOW_NOTE
    = "Waylandのデスクトップでは、見るウィンドウはセッションの開始時にデスクトップの共有画面で選びます。";

// The message for a state of the desktop's screen share; null for the states that are not one.
[[nodiscard]] inline const char* screen_share_message(CaptureTargetState state)
{
    switch (state) {
    case CaptureTargetState::share_refused:
        return SCREEN_SHARE_REFUSED_MESSAGE;
    case CaptureTargetState::portal_missing:
        return SCREEN_SHARE_PORTAL_MISSING_MESSAGE;
    case CaptureTargetState::share_ended:
        return SCREEN_SHARE_ENDED_MESSAGE;
    case CaptureTargetState::capturing:
    case CaptureTargetState::window_missing:
        break;
    }
    return nullptr;
}

} // namespace brivane
