#pragma once

// The codes of the events the service records in its event log (TarvoEventDB::log_event), by
// name. The event catalogue (store/event_catalogue.cc) holds each code's name, severity and
// message in a row keyed by the same name; the code that records an event uses these names.

#include <cstdint>

// Physical drives.
inline constexpr uint64_t kEventPdStateUnconfiguredBad = 10000;
inline constexpr uint64_t kEventPdStateFailed = 10001;
inline constexpr uint64_t kEventPdStateOffline = 10002;
inline constexpr uint64_t kEventPdStateMissing = 10003;
inline constexpr uint64_t kEventPdStateOnline = 10004;
inline constexpr uint64_t kEventPdStateRebuild = 10005;
inline constexpr uint64_t kEventPdStateUnconfiguredGood = 10006;
inline constexpr uint64_t kEventPdCreated = 10007;
inline constexpr uint64_t kEventPdDeleted = 10008;
inline constexpr uint64_t kEventPdHotPlugged = 10009;
inline constexpr uint64_t kEventPdHotRemoved = 10010;

// Drive groups.
inline constexpr uint64_t kEventDgStateFailed = 20000;
inline constexpr uint64_t kEventDgStateOffline = 20001;
inline constexpr uint64_t kEventDgStateDegraded = 20002;
inline constexpr uint64_t kEventDgStateRescue = 20003;
inline constexpr uint64_t kEventDgStatePartiallyDegraded = 20004;
inline constexpr uint64_t kEventDgStateOptimal = 20005;
inline constexpr uint64_t kEventDgStateRecovery = 20006;
inline constexpr uint64_t kEventDgStateInit = 20007;
inline constexpr uint64_t kEventDgStateResync = 20008;
inline constexpr uint64_t kEventDgCreated = 20009;
inline constexpr uint64_t kEventDgDeleted = 20010;

// Consistency checks of a group.
inline constexpr uint64_t kEventCcAbortedManually = 20011;
inline constexpr uint64_t kEventCcAbortedDgDeletion = 20012;
inline constexpr uint64_t kEventCcAbortedDgInactive = 20014;
inline constexpr uint64_t kEventCcAbortedStopOnError = 20021;
inline constexpr uint64_t kEventCcAbortedInconsist = 20022;
inline constexpr uint64_t kEventCcStarted = 20027;
inline constexpr uint64_t kEventCcInconsistFixed = 20028;
inline constexpr uint64_t kEventCcInconsistFound = 20029;
inline constexpr uint64_t kEventCcCompleted = 20030;

// Virtual drives.
inline constexpr uint64_t kEventVdCreated = 30002;
inline constexpr uint64_t kEventVdDeleted = 30003;
inline constexpr uint64_t kEventVdInconsistFixed = 30006;
inline constexpr uint64_t kEventVdInconsistFound = 30007;
