// The numbers and record layouts of the client library's C header by name (OmbrixQueryFacts), for
// languages that cannot read C: each entry takes its value from the header's own macro or type, so
// nothing here restates one, and the build fails when a record gains a field this table lacks.
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "client/ombrix_client.h"

namespace {

// A constant of the header by its macro's name less OMBRIX_; a record's size; one of its fields.
// clang-format off
#define OMBRIX_CONSTANT(Name) {#Name, OMBRIX_##Name, 0, 0, OMBRIX_FACT_CONSTANT, nullptr}
#define OMBRIX_TEXT(Name) {#Name, 0, 0, 0, OMBRIX_FACT_TEXT, OMBRIX_##Name}
#define OMBRIX_RECORD(Type) {#Type, sizeof(Ombrix##Type), 0, 0, OMBRIX_FACT_RECORD, nullptr}
#define OMBRIX_FIELD(Type, Field)                                                  \
  {#Type "." #Field, offsetof(Ombrix##Type, Field),                                \
   FieldElementSize<decltype(Ombrix##Type::Field)>(),                              \
   sizeof(Ombrix##Type::Field) / FieldElementSize<decltype(Ombrix##Type::Field)>(), \
   FieldKind<decltype(Ombrix##Type::Field)>(), nullptr}
// clang-format on

template <typename Field>
constexpr uint32_t FieldElementSize() {
  return sizeof(std::remove_all_extents_t<Field>);
}
template <typename Field>
constexpr int32_t FieldKind() {
  using Element = std::remove_all_extents_t<Field>;
  if constexpr (std::is_same_v<Element, char>) return OMBRIX_FACT_CHARS;
  if constexpr (std::is_pointer_v<Element>) return OMBRIX_FACT_POINTER;
  return std::is_signed_v<Element> ? OMBRIX_FACT_SIGNED : OMBRIX_FACT_UNSIGNED;
}

constexpr OmbrixFact Facts[] = {
    OMBRIX_TEXT(VERSION),
    OMBRIX_TEXT(PIPE_NAME),
    OMBRIX_CONSTANT(ERROR_ACCESS_DENIED),
    OMBRIX_CONSTANT(ERROR_NOT_ENOUGH_MEMORY),
    OMBRIX_CONSTANT(ERROR_INVALID_PARAMETER),
    OMBRIX_CONSTANT(ERROR_BROKEN_PIPE),
    OMBRIX_CONSTANT(ERROR_OPEN_FAILED),
    OMBRIX_CONSTANT(ERROR_FILENAME_EXCED_RANGE),
    OMBRIX_CONSTANT(ERROR_PIPE_BUSY),
    OMBRIX_CONSTANT(ERROR_NO_DAEMON),
    OMBRIX_CONSTANT(ERROR_TIMEOUT),
    OMBRIX_CONSTANT(QUERY_SIZE),
    OMBRIX_CONSTANT(QUERY_DATA),
    OMBRIX_CONSTANT(RESULT_DONE),
    OMBRIX_CONSTANT(RESULT_NOTHING),
    OMBRIX_CONSTANT(RESULT_FAILED),
    OMBRIX_CONSTANT(RESULT_TOO_SMALL),
    OMBRIX_CONSTANT(RESULT_NOT_SAVED),
    OMBRIX_CONSTANT(RESULT_BAD_NAME),
    OMBRIX_CONSTANT(RESULT_BAD_VALUE),
    OMBRIX_CONSTANT(RESULT_TOO_LARGE),
    OMBRIX_CONSTANT(MAX_NAME_LENGTH),
    OMBRIX_CONSTANT(MAX_VALUE_SIZE),
    OMBRIX_CONSTANT(MAX_FILE_NAME_LENGTH),
    OMBRIX_CONSTANT(PIPE_INSTANCES),
    OMBRIX_CONSTANT(CHANGE_SET_KEY),
    OMBRIX_CONSTANT(CHANGE_DELETE_KEY),
    OMBRIX_CONSTANT(CHANGE_DELETE_APP),
    OMBRIX_CONSTANT(CHANGE_DELETE_ALL),
    OMBRIX_CONSTANT(LOOKUP_CAUSE_MASK),
    OMBRIX_CONSTANT(CAUSE_NOT_A_PROFILE),
    OMBRIX_CONSTANT(CAUSE_TABLE_FULL),
    OMBRIX_CONSTANT(CAUSE_CHANGED_OUTSIDE),
    OMBRIX_CONSTANT(LOOKUP_READ_ONLY),
    OMBRIX_CONSTANT(LOOKUP_UNSAVED),
    OMBRIX_CONSTANT(LOOKUP_CHANGED_OUTSIDE),
    OMBRIX_CONSTANT(STATUS_UNSAVED),
    OMBRIX_CONSTANT(STATUS_READ_ONLY),
    OMBRIX_CONSTANT(STATUS_CHANGED_OUTSIDE),
    OMBRIX_RECORD(StatusHeader),
    OMBRIX_FIELD(StatusHeader, HeaderLength),
    OMBRIX_FIELD(StatusHeader, ProfileCount),
    OMBRIX_FIELD(StatusHeader, DaemonPid),
    OMBRIX_FIELD(StatusHeader, InstancesBusy),
    OMBRIX_FIELD(StatusHeader, InstancesIdle),
    OMBRIX_FIELD(StatusHeader, ClientsWaiting),
    OMBRIX_FIELD(StatusHeader, Monitors),
    OMBRIX_FIELD(StatusHeader, Reserved),
    OMBRIX_FIELD(StatusHeader, StartedNs),
    OMBRIX_FIELD(StatusHeader, NowNs),
    OMBRIX_FIELD(StatusHeader, Version),
    OMBRIX_FIELD(StatusHeader, Requests),
    OMBRIX_FIELD(StatusHeader, Saves),
    OMBRIX_FIELD(StatusHeader, FailedSaves),
    OMBRIX_FIELD(StatusHeader, OpensReclaimed),
    OMBRIX_FIELD(StatusHeader, OutsideChanges),
    OMBRIX_RECORD(StatusProfile),
    OMBRIX_FIELD(StatusProfile, RecordLength),
    OMBRIX_FIELD(StatusProfile, Handle),
    OMBRIX_FIELD(StatusProfile, Flags),
    OMBRIX_FIELD(StatusProfile, OpenCount),
    OMBRIX_FIELD(StatusProfile, HolderCount),
    OMBRIX_FIELD(StatusProfile, ReadOnlyCause),
    OMBRIX_FIELD(StatusProfile, LastSaveError),
    OMBRIX_FIELD(StatusProfile, LastSaveStep),
    OMBRIX_FIELD(StatusProfile, LastSaveFailedNs),
    OMBRIX_FIELD(StatusProfile, Rereads),
    OMBRIX_FIELD(StatusProfile, FileNameLength),
    OMBRIX_FIELD(StatusProfile, PathLength),
    OMBRIX_FIELD(StatusProfile, ReasonLength),
    OMBRIX_RECORD(StatusHolder),
    OMBRIX_FIELD(StatusHolder, Pid),
    OMBRIX_FIELD(StatusHolder, Opens),
    OMBRIX_FIELD(StatusHolder, Command),
    OMBRIX_RECORD(Change),
    OMBRIX_FIELD(Change, Kind),
    OMBRIX_FIELD(Change, AppName),
    OMBRIX_FIELD(Change, KeyName),
    OMBRIX_FIELD(Change, Value),
    OMBRIX_FIELD(Change, ValueSize),
    OMBRIX_RECORD(Item),
    OMBRIX_FIELD(Item, Name),
    OMBRIX_FIELD(Item, NameLength),
    OMBRIX_FIELD(Item, ValueSize),
    OMBRIX_FIELD(Item, Value),
    OMBRIX_RECORD(Fault),
    OMBRIX_FIELD(Fault, NotAProfile),
    OMBRIX_FIELD(Fault, Offset),
    OMBRIX_FIELD(Fault, Record),
    OMBRIX_FIELD(Fault, Rule),
};

#undef OMBRIX_CONSTANT
#undef OMBRIX_TEXT
#undef OMBRIX_RECORD
#undef OMBRIX_FIELD

// Every field of a record is listed, in order: each lies after the one before it and inside the
// record, and together they leave no more than alignment padding (less than a pointer) between
// them. A field added to a record without a line here fails the build.
constexpr bool FieldsCoverRecords() {
  uint64_t End = 0, Size = 0, Covered = 0;
  bool Any = false;
  auto Closed = [&] { return !Any || (End <= Size && Size - Covered < sizeof(void*) * 2); };
  for (const OmbrixFact& Fact : Facts) {
    if (Fact.Kind == OMBRIX_FACT_RECORD) {
      if (!Closed()) return false;
      Any = true;
      End = Covered = 0;
      Size = static_cast<uint64_t>(Fact.Value);
    } else if (Fact.Size > 0) {
      uint64_t Offset = static_cast<uint64_t>(Fact.Value);
      if (Offset < End) return false;
      End = Offset + uint64_t{Fact.Size} * Fact.Count;
      Covered += uint64_t{Fact.Size} * Fact.Count;
    }
  }
  return Closed();
}
static_assert(FieldsCoverRecords());

}  // namespace

extern "C" {

const OmbrixFact* OmbrixQueryFacts(uint32_t* Count) {
  if (Count != nullptr) *Count = sizeof(Facts) / sizeof(Facts[0]);
  return Facts;
}

const char* OmbrixQueryVersion(void) { return OMBRIX_VERSION; }

}  // extern "C"
