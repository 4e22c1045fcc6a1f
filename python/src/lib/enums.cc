/*
 * Builds five Python enumeration classes from static tables on first use, each with one instance
 * per member name, and caches them for the life of the process. kEnumDefs and kEnumSpecs are
 * parallel arrays indexed by EnumKind. An instance stores a pointer to its EnumDef and its code,
 * which is the member's index in the name list; repr, int() and equality all work from these two
 * fields. enum_member calls enum_type first, so members always come from a fully built class.
 */
#include "enums.h"

#include <array>
#include <string>

#include "errors.h"
#include "heap_type.h"
#include "py_ref.h"

namespace quillmere::py {
namespace {

struct EnumDef {
  const char* class_name;
  const char* type_name;  // the class under builtins, as its tp_name
  std::span<const char* const> members;
};

// A member's position in these lists is its code, so reordering changes every code.
constexpr const char* kPresetMembers[] = {"CONSERVATIVE", "BALANCED", "AGGRESSIVE"};
constexpr const char* kInputFormatMembers[] = {
    "AUTO",           "OPENAI_JSON", "ANTHROPIC_JSON",        "JSON",       "PLAIN_TEXT",
    "COMMAND_OUTPUT", "GIT_DIFF",    "OPENAI_RESPONSES_JSON", "GEMINI_JSON"};
constexpr const char* kEncodingMembers[] = {"JSON", "TOON", "AUTO"};
constexpr const char* kStatusMembers[] = {"COMPRESSED", "PASSTHROUGH"};
constexpr const char* kTaskScopeMembers[] = {
    "ALL",        "GENERAL",      "CODE_REVIEW",  "CHANGE_SUMMARY", "DEBUGGING",
    "GENERATION", "API_OVERVIEW", "RETRIEVAL_QA", "AGENT_HISTORY"};

// Indexed by the EnumKind value in def_of and enum_type, so the order must follow EnumKind's
// declaration.
const EnumDef kEnumDefs[] = {
    {"Preset", "builtins.Preset", kPresetMembers},
    {"InputFormat", "builtins.InputFormat", kInputFormatMembers},
    {"Encoding", "builtins.Encoding", kEncodingMembers},
    {"Status", "builtins.Status", kStatusMembers},
    {"TaskScope", "builtins.TaskScope", kTaskScopeMembers},
};
constexpr std::size_t kEnumCount = std::size(kEnumDefs);
// Must be at least the longest member list; here InputFormat and TaskScope both have nine.
constexpr std::size_t kMaxMembers = 9;

const EnumDef& def_of(EnumKind kind) { return kEnumDefs[static_cast<std::size_t>(kind)]; }

// ob_base comes first, so a PyObject* of these types can be reinterpreted as an EnumObject.
struct EnumObject {
  PyObject ob_base;
  const EnumDef* def;
  std::uint8_t code;
};

EnumObject* as_enum(PyObject* obj) { return reinterpret_cast<EnumObject*>(obj); }

// Process-wide: the classes and their members, never released.
struct EnumCache {
  PyObject* type = nullptr;
  std::array<PyObject*, kMaxMembers> members{};
};
std::array<EnumCache, kEnumCount> g_enums{};

PyObject* enum_repr(PyObject* self) {
  const EnumObject* member = as_enum(self);
  // For example, InputFormat code 4 gives "InputFormat.PLAIN_TEXT".
  return PyUnicode_FromFormat("%s.%s", member->def->class_name, member->def->members[member->code]);
}

// For example, int(Status.PASSTHROUGH) is 1.
PyObject* enum_int(PyObject* self) { return PyLong_FromLong(as_enum(self)->code); }

// A member equals only itself: another class, an int or a str is simply not
// equal, and there is no ordering.
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  // Returning NotImplemented lets Python fall back to identity for == and !=, so Preset.BALANCED
  // == 1 is False, while < raises TypeError.
  if (!PyObject_TypeCheck(other, Py_TYPE(self)) || (op != Py_EQ && op != Py_NE)) {
    Py_IncRef(Py_NotImplemented);
    return Py_NotImplemented;
  }
  bool equal = as_enum(self)->code == as_enum(other)->code;
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// All five specs share this slot table; refuse_construction makes calling the class fail, so the
// cached members are the only instances.
PyType_Slot kEnumSlots[] = {
    {Py_tp_repr, as_slot(boundary<enum_repr>)},
    {Py_tp_richcompare, as_slot(boundary<enum_richcompare>)},
    {Py_nb_int, as_slot(boundary<enum_int>)},
    {Py_tp_new, as_slot(boundary<refuse_construction>)},
    {Py_tp_dealloc, as_slot(free_instance)},
    {0, nullptr},
};

// Must stay index-parallel to kEnumDefs, with the same tp_name strings.
PyType_Spec kEnumSpecs[] = {
    {"builtins.Preset", sizeof(EnumObject), 0, Py_TPFLAGS_DEFAULT, kEnumSlots},
    {"builtins.InputFormat", sizeof(EnumObject), 0, Py_TPFLAGS_DEFAULT, kEnumSlots},
    {"builtins.Encoding", sizeof(EnumObject), 0, Py_TPFLAGS_DEFAULT, kEnumSlots},
    {"builtins.Status", sizeof(EnumObject), 0, Py_TPFLAGS_DEFAULT, kEnumSlots},
    {"builtins.TaskScope", sizeof(EnumObject), 0, Py_TPFLAGS_DEFAULT, kEnumSlots},
};

// def points into the static kEnumDefs, which outlives every instance.
Ref new_member(PyObject* type, const EnumDef& def, std::uint8_t code) {
  Ref obj = alloc_instance(type);
  if (!obj) return obj;
  as_enum(obj.get())->def = &def;
  as_enum(obj.get())->code = code;
  return obj;
}

}  // namespace

const char* enum_class_name(EnumKind kind) { return def_of(kind).class_name; }

std::span<const char* const> enum_member_names(EnumKind kind) { return def_of(kind).members; }

PyObject* enum_type(EnumKind kind) {
  auto index = static_cast<std::size_t>(kind);
  EnumCache& cache = g_enums[index];
  if (cache.type != nullptr) return cache.type;
  const EnumDef& def = kEnumDefs[index];
  Ref type = Ref::steal(PyType_FromSpec(&kEnumSpecs[index]));
  if (!type) return nullptr;
  // Local Refs hold the members until the cache takes them. On failure they are dropped along with
  // the type, the cache stays empty, and a later call tries again.
  std::array<Ref, kMaxMembers> members;
  for (std::size_t code = 0; code < def.members.size(); ++code) {
    members[code] = new_member(type.get(), def, static_cast<std::uint8_t>(code));
    if (!members[code]) return nullptr;
    // Each member becomes a class attribute under its name, such as Preset.BALANCED.
    if (PyObject_SetAttrString(type.get(), def.members[code], members[code].get()) < 0) {
      return nullptr;
    }
  }
  // Building the class may have run arbitrary code (a collection); if another
  // caller finished first, its class is the one everybody keeps using.
  if (cache.type != nullptr) return cache.type;
  for (std::size_t code = 0; code < def.members.size(); ++code) {
    // The cache takes these references and never releases them.
    cache.members[code] = members[code].release();
  }
  cache.type = type.release();
  return cache.type;
}

PyObject* enum_member(EnumKind kind, std::uint8_t code) {
  // This guarantees the class and its members exist, and passes on its exception if creation
  // failed.
  if (enum_type(kind) == nullptr) return nullptr;
  // For example, code 3 for Preset raises ValueError "Preset has no member with code 3".
  if (code >= def_of(kind).members.size()) {
    PyErr_Format(PyExc_ValueError, "%s has no member with code %d", def_of(kind).class_name,
                 static_cast<int>(code));
    return nullptr;
  }
  return g_enums[static_cast<std::size_t>(kind)].members[code];
}

// No type check is done here, so the caller must pass an instance of one of the classes.
std::uint8_t enum_code(PyObject* member) { return as_enum(member)->code; }

}  // namespace quillmere::py
