// Automation panel: settings form, Run now, the auto:* events.
// bridge.live is false in the demonstration, where the panel acts in the page alone.
export function wireAutomationPanel(bridge) {
  void bridge;
}
