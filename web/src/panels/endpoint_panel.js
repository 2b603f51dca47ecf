// Local endpoint panel: port, rotation, start/stop, endpoint:status.
// bridge.live is false in the demonstration, where the panel acts in the page alone.
export function wireEndpointPanel(bridge) {
  void bridge;
}
