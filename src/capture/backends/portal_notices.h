#pragma once
// What the player is told when the desktop's screen sharing gives no pictures: shown in the
// capture card and written to the log. The session goes on without images in each case.

namespace brivane {

inline constexpr const char* SCREEN_SHARE_REFUSED_MESSAGE = "画面の共有が許可されませんでした。画像なしで続けます。";
inline constexpr const char* SCREEN_SHARE_PORTAL_MISSING_MESSAGE
    = "画面共有のポータル（xdg-desktop-portal）が見つかりません。画像なしで続けます。";
inline constexpr const char* SCREEN_SHARE_ENDED_MESSAGE = "画面共有が終了しました。画像なしで続けます。";

// On a Wayland desktop the desktop's share dialog, not the program, chooses the window.
inline constexpr const char* SCREEN_SHARE_WINDOW_NOTE
    = "Waylandのデスクトップでは、見るウィンドウはセッションの開始時にデスクトップの共有画面で選びます。";

} // namespace brivane
