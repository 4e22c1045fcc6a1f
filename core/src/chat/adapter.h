// Chat requests, one adapter per API shape. An adapter knows where its API
// keeps the messages, the tool results, the names of the tools that made
// them, and the text that no transform may change (system instructions, the
// last thing a person wrote); the transforms that work on requests loop over
// what it finds and never read an API's shape themselves.
//
// An adapter reads the request text without building a document (json/spans.h),
// so that a transform can rewrite a result in place and keep every other
// byte. Adding an API is adding one adapter and its row in adapter_for.
#ifndef QUILLMERE_CHAT_ADAPTER_H_
#define QUILLMERE_CHAT_ADAPTER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/spans.h"
#include "quillmere/input_format.h"
#include "quillmere/json.h"

namespace quillmere::chat {

// Who speaks a message, whatever the API calls it.
enum class Role : std::uint8_t {
  kOther = 0,      // no role the adapter knows, or no role at all
  kSystem = 1,     // instructions ("system", "developer")
  kUser = 2,       // a person, or an API's user turn that carries tool results
  kAssistant = 3,  // the model
  kTool = 4,       // a message that only carries a tool result
};

// One message of a request, in the order the request holds them.
struct Message {
  json::Span span;  // the message's JSON value in the request text
  Role role = Role::kOther;
  // Assistant turns that began at or before this message: 0 before the first
  // answer of the model, 1 from its first answer up to its second, and so
  // on. Consecutive assistant messages are one turn.
  std::size_t turn = 0;
};

// How a slot holds its tool result.
enum class SlotForm : std::uint8_t {
  // A JSON string literal, quotes included; the result is its decoded text,
  // and a new form of it is written as a string literal.
  kString = 0,
  // A JSON object that the API requires to stay an object (Gemini's
  // functionResponse.response); the result is its JSON text. A new form of
  // it that is itself a JSON object is written as it is, any other as the
  // string member of an object of one member named kMarkedResultKey.
  kObject = 1,
};

// The one member of an object slot that holds a form of the result which is
// no JSON object.
inline constexpr std::string_view kMarkedResultKey = "__qm_result1__";

// One value of a request that holds a tool result, or one text part of it.
struct Slot {
  json::Span value;  // where the value stands in the request text
  SlotForm form = SlotForm::kString;
  std::string path;                      // JSON Pointer of the value ("/messages/3/content/0/text")
  std::size_t message = 0;               // index into RequestLayout::messages
  Role role = Role::kTool;               // the role of that message
  std::size_t turn = 0;                  // that message's turn
  std::optional<std::string> tool_name;  // the tool that made it, when the request says
  bool is_protected = false;             // part of the text that no transform may change
  bool is_error = false;                 // the API marks the result as an error
  // Text of a user message that an agent acting in plain text sends back as
  // the output of its last action: every user message but the first that
  // directly follows an assistant message (Chat Completions and Messages
  // only). Reported always; whether it is read as a tool result is the
  // caller's choice.
  bool observation = false;
};

struct ScanOptions {
  bool protect_last_user_message = true;
};

// What an adapter finds in one request.
struct RequestLayout {
  std::vector<Message> messages;
  std::vector<Slot> slots;  // in text order
  // Tool results that hold no text an adapter can reach (an image, a number,
  // an array of non-text parts, a Gemini response that is missing or no
  // object): counted, never slotted.
  std::uint64_t results_without_text = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual InputFormat format() const = 0;

  // Where the messages and tool results of `text` are. `text` should be
  // JSON (the callers check it once); on other text the scan still ends, with
  // spans that mean nothing. A request of another shape has no messages.
  virtual RequestLayout scan(std::string_view text, const ScanOptions& options) const = 0;

  // The text that no transform may change, in request order, from a request
  // already read. Never fails: a request it cannot read yields none.
  virtual std::vector<std::string> protected_segments(const json::Value& root,
                                                      const ScanOptions& options) const = 0;
};

// The adapter of a chat format; null for every other format.
const Adapter* adapter_for(InputFormat format);

// Why a result stays as it is whatever a transform would make of it; kNone
// when it may be changed. Checked in this order by every transform of
// results, so that their reports count a slot under the same reason.
enum class Verbatim { kNone, kProtected, kError, kKeepTools };
Verbatim verbatim_reason(const Slot& slot, const std::vector<std::string>& keep_tools);

// Counts a result that stays as it is under its reason in `counts` (a
// transform's counts, with verbatim_protected, verbatim_error and
// verbatim_keep_tools); returns whether it stays.
template <typename Counts>
bool count_verbatim(const Slot& slot, const std::vector<std::string>& keep_tools, Counts& counts) {
  switch (verbatim_reason(slot, keep_tools)) {
    case Verbatim::kProtected:
      ++counts.verbatim_protected;
      return true;
    case Verbatim::kError:
      ++counts.verbatim_error;
      return true;
    case Verbatim::kKeepTools:
      ++counts.verbatim_keep_tools;
      return true;
    case Verbatim::kNone:
      break;
  }
  return false;
}

// Chat content as text: a string's decoded characters, anything else in
// compact JSON.
std::string render_content(const json::Value& content);

}  // namespace quillmere::chat

#endif  // QUILLMERE_CHAT_ADAPTER_H_
