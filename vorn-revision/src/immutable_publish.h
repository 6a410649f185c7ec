// Publishing what only the local store of a repository holds: fragments
// written while the repository had no remote, or with remote writes off,
// carry no remote mark and are put on the remote here, through the same
// store pipeline that publishes every write.
//
//   auto publishing = immutable::publish(context, std::move(roots));
//   auto published = co_await std::move(publishing);
//   // published->uploaded fragments went up; a refused one fails the call
#pragma once

#include <cstdint>
#include <vector>

#include "vorn-revision/src/immutable.h"

namespace vorn_revision::immutable {

// What `publish` found and did.
struct PublishCounts {
  uint64_t examined = 0;  // fragments looked up in the local store
  uint64_t uploaded = 0;  // fragments held here only, now on the remote too
};

// How the repository's local store holds a fragment: not at all, with the
// remote's mark (published for this repository), or here only.
enum class Held : uint8_t { Elsewhere, Published, HereOnly };
ImmutableResult<Held> held(SharedContext context, Address address);

// Puts on the remote every fragment below the addresses (fragment lists
// followed) that the local store holds without the remote's mark, the
// deepest fragments first; a fragment the remote already holds is taken to
// hold its tree too, and one not held here is left alone. Nothing is sent
// twice: a fragment once published carries the mark. The first fragment
// the remote does not take fails the call (after the uploads in flight).
ImmutableResult<PublishCounts> publish(SharedContext context, std::vector<Address> addresses);

}  // namespace vorn_revision::immutable
