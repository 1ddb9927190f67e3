#pragma once

namespace lark {

// The window's animation and reopening delays; tests shorten them (0 finishes at once).
struct MenuBarTiming {
  static constexpr int defaultPageSwitchMs = 200;  // ease-in-out slide and fade between pages
  static constexpr int defaultDialogFadeMs = 150;  // ease-out fade of a dialog card
  static constexpr int defaultCardHeightMs = 200;  // ease-in-out follow of the card's height
  static constexpr int defaultReopenSoonMs = 150;  // reopening after the open dialog returned

  int pageSwitchMs = defaultPageSwitchMs;
  int dialogFadeMs = defaultDialogFadeMs;
  int cardHeightMs = defaultCardHeightMs;
  int reopenSoonMs = defaultReopenSoonMs;

  static MenuBarTiming immediate() { return {0, 0, 0, 0}; }
};

}  // namespace lark
