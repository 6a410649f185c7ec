// The process-wide provider of the maintenance event sink: whoever runs the
// repository installs it once; the load counters' triggers ask it for the
// sink of the pass they start.
//
//   gc_event::set_gc_event_sink_provider([] { return std::shared_ptr<GcEventSink>(my_sink); });
//   auto sink = gc_event::gc_event_sink();   // none without a provider
#pragma once

#include <functional>
#include <memory>

#include "vorn-storage/src/maintenance.h"

namespace vorn_storage::gc_event {

using GcEventSinkProvider = std::function<std::shared_ptr<maintenance::GcEventSink>()>;

// Installs the provider unless one is installed already (then nothing changes).
void set_gc_event_sink_provider(GcEventSinkProvider provider);
// The installed provider's sink; none when no provider is installed.
std::shared_ptr<maintenance::GcEventSink> gc_event_sink();

}  // namespace vorn_storage::gc_event
