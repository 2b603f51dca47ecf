// Antidetect export panel: detect, push, copy.
// bridge.live is false in the demonstration, where the panel acts in the page alone.
export function wireAntidetectPanel(bridge) {
  void bridge;
}
