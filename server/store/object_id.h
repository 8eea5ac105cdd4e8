#pragma once

#include <cstdint>

// Object identifiers of the configuration's drives, groups and virtual drives, and the identity
// words of the configuration itself.
//
// Object identifier bits: 22-63 milliseconds since the identifier epoch, 14-21 zero, 6-13 eight
// pseudo-random bits, 0-5 the kind.

enum ObjectKind : unsigned { kObjectPhysicalDrive = 0, kObjectDriveGroup = 1, kObjectVirtualDrive = 2 };

// The identifier epoch: 2021-01-01 00:00:00 local standard time (no daylight saving) in seconds
// since 1970-01-01 UTC. Computed once, on first use, from the platform's time zone; the process
// entry asks for it at start.
int64_t uuid_epoch_seconds();

// A new identifier of the kind (low 6 bits used). At most one per millisecond per process: the
// call waits (1 ms sleeps on the platform clock) while the clock still shows the millisecond of the
// previous identifier, and the millisecond field never goes back when the clock is set back.
// Serialised by the generator's own mutex.
uint64_t generate_object_id(unsigned kind);

// A configuration identity word, uniform over [2^61, 2^62].
uint64_t random_uuid_word();
