// The list type behind every waiting primitive of the runtime; the waiting itself lives in park.h,
// which only the runtime's own sources include.
#pragma once

#include <list>
#include <memory>

namespace tolvenmark::rt::detail {

struct Parked;
using ParkedList = std::list<std::shared_ptr<Parked>>;

// Takes every parked task off `list` (under the owner's lock) and resumes each one, after the
// lock is released, through wake_all.
ParkedList take_all(ParkedList& list);
void wake_all(ParkedList parked);

}  // namespace tolvenmark::rt::detail
