// What the page asks of the application, through the bridge.
export function liveBackend(bridge) {
  return {
    startScan: (config) => bridge.call('StartScan', config),
    testList: (text, config) => bridge.call('TestList', text, config),
    stop: () => bridge.call('Stop'),
    pause: () => bridge.call('Pause'),
    resume: () => bridge.call('Resume'),
    exportResults: (format, filter) => bridge.call('Export', format, filter),
    copyResults: (format, filter) => bridge.call('CopyFiltered', format, filter),
    refreshSources: () => bridge.call('RefreshSources'),
  };
}
