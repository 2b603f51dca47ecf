// What the page asks of the application, through the bridge. Export and Copy take a third argument, the
// rows the view shows, which only the demonstration uses: the application applies the filter itself.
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
    addSource: (url, hint) => bridge.call('AddSource', url, hint),
    setSourceEnabled: (id, on) => bridge.call('SetSourceEnabled', id, on),
    removeSource: (id) => bridge.call('RemoveSource', id),
    knownPool: () => bridge.call('KnownPool'),
  };
}
