// The usage texts that follow a syntax error: the 76 text functions, the
// word fetch and the helpers they share (ktluscus), and the selection
// tables of uscReturnSyntaxText.  The C entries are exported by
// libqmlink_r; the namespace usage stays inside.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pcm.h"

// Every usage-text function, in the order of its kind: lists, short forms,
// option lists, two-column grids, DISPLAY keyword grids.
// clang-format off
#define USC_USAGE_TEXTS(X)                                                                      \
  X(CommandWrong) X(TypeDeleteWrong) X(TypeDefineWrong) X(TypeAlterWrong) X(TypeClearWrong)    \
  X(TypePingWrong) X(TypeStartWrong) X(TypeResetWrong) X(TypeStopWrong) X(TypeDisplayWrong)    \
  X(TypeResolveWrong) X(TypeRefreshWrong) X(TypeEndWrong)                                       \
  X(TypeStartChannelWrong) X(TypeStopChannelWrong) X(TypeResolveChannelWrong)                   \
  X(TypeResetChannelWrong) X(TypePingChannelWrong) X(TypeDeleteChannelWrong)                    \
  X(TypeAlterChannelWrong) X(TypeDefineChannelWrong) X(TypeStartChinitWrong)                    \
  X(TypeStartListenerWrong) X(TypePingQmgrWrong) X(TypeClearQlocalWrong)                        \
  X(TypeDeleteProcessWrong) X(TypeDeleteNamelistWrong) X(TypeDeleteQlocalWrong)                 \
  X(TypeDeleteQaliasWrong) X(TypeDeleteQremoteWrong) X(TypeJoinWrong) X(TypeLeaveWrong)         \
  X(TypeRefreshClusterWrong) X(TypeRefreshSecurityWrong) X(TypeResetClusterWrong)               \
  X(TypeDefineProcessWrong) X(TypeAlterProcessWrong) X(TypeDefineNamelistWrong)                 \
  X(TypeAlterNamelistWrong)                                                                     \
  X(TypeDefineQAliasWrong) X(TypeDefineQLocalWrong) X(TypeDefineQModelWrong)                    \
  X(TypeDefineQRemoteWrong) X(TypeAlterQmgrWrong) X(TypeAlterQAliasWrong)                       \
  X(TypeAlterQLocalWrong) X(TypeAlterQModelWrong) X(TypeAlterQRemoteWrong)                      \
  X(TypeAlterChannelSdrWrong) X(TypeAlterChannelSvrWrong) X(TypeAlterChannelRcvrWrong)          \
  X(TypeAlterChannelRqstrWrong) X(TypeAlterChannelClntconnWrong)                                \
  X(TypeAlterChannelSvrconnWrong) X(TypeAlterChannelClusSdrWrong)                               \
  X(TypeAlterChannelClusRcvrWrong)                                                              \
  X(TypeDefineChannelSdrWrong) X(TypeDefineChannelSvrWrong) X(TypeDefineChannelRcvrWrong)       \
  X(TypeDefineChannelRqstrWrong) X(TypeDefineChannelClntconnWrong)                              \
  X(TypeDefineChannelSvrconnWrong) X(TypeDefineChannelClusSdrWrong)                             \
  X(TypeDefineChannelClusRcvrWrong)                                                             \
  X(TypeDisplayChannelWrong) X(TypeDisplayProcessWrong) X(TypeDisplayNamelistWrong)             \
  X(TypeDisplayQAliasWrong) X(TypeDisplayQlocalWrong) X(TypeDisplayQClusterWrong)               \
  X(TypeDisplayQModelWrong) X(TypeDisplayQRemoteWrong) X(TypeDisplayQueueWrong)                 \
  X(TypeDisplayQMgrWrong) X(TypeDisplayClusQMgrWrong) X(TypeDisplayChstatusWrong)
// clang-format on

// A usage-text function writes its text at the position it is given and
// answers the number of characters written.  Called directly, it writes
// at most the text buffer's 16384 bytes, its NUL included; called by
// uscReturnSyntaxText, at most what is left of the context's buffer.
using UscUsageText = int32_t(char* text);

extern "C" {
#define USC_DECLARE_USAGE_(name) VKSC_ENTRY int32_t name(char* text);
USC_USAGE_TEXTS(USC_DECLARE_USAGE_)
#undef USC_DECLARE_USAGE_

VKSC_ENTRY xcsRC GetTranslatedText(u32 message, char* buffer, int32_t length);
VKSC_ENTRY void addCharsandPad(char* buffer, const char* suffix, int32_t width);
VKSC_ENTRY int32_t FormatString(char* text);
}

namespace usage {

// The room of a direct call: the text buffer's length.
inline constexpr std::size_t kTextRoom = 16384;
// The longest catalogue word kept: with a three-character suffix it fits
// the 24 bytes of a fixed word.
inline constexpr std::size_t kWordMax = 20;

// The fetch of a catalogue message; tests replace it and must put it back.
using FetchMessage = xcsRC(u32 id, u32 type, XMSA inserts, char* buffer, u32 length,
                           char** explanation, char** action);
extern FetchMessage* fetchMessage;

// The option of every word fetch on this thread: 7, or 23 in the
// alternative form of messages.
int32_t conversionControl();

// The selection tables.
inline constexpr int kVerbs = 15;
inline constexpr int kObjects = 16;
inline constexpr int kChannelCodes = 9;
using Row = std::array<UscUsageText*, kObjects>;
extern const std::array<Row, kVerbs> SyntaxArray;
extern const std::array<UscUsageText*, kChannelCodes> SyntaxDefineChannelArray;
extern const std::array<UscUsageText*, kChannelCodes> SyntaxAlterChannelArray;

// The text function uscReturnSyntaxText chooses for an error record.
UscUsageText* choose(const int32_t* error);

// Every usage-text function with its name.
struct Named {
  const char* name;
  UscUsageText* text;
};
const std::vector<Named>& allTexts();

// A writer that stops at the end of its room and always keeps the NUL.
class Out {
 public:
  Out(char* at, std::size_t room) : begin_(at), p_(at), last_(room > 0 ? at + room - 1 : at) {
    if (room > 0) *p_ = '\0';
  }
  void put(const std::string& s) { put(s.data(), s.size()); }
  void put(const char* s) { put(s, std::char_traits<char>::length(s)); }
  void put(const char* s, std::size_t n);
  // Blanks until the text from `mark` is `width` long.
  void padFrom(const char* mark, std::size_t width);
  char* begin() const { return begin_; }
  char* here() const { return p_; }
  int32_t written() const { return static_cast<int32_t>(p_ - begin_); }

 private:
  char* begin_;
  char* p_;
  char* last_;  // the byte kept for the NUL
};

// The room of the usage-text functions on this thread.
std::size_t room();

// Words of one text: each catalogue word is fetched once.
class Words {
 public:
  // The word as fetched into a buffer of `size` bytes (20 or 50).
  std::string fetched(u32 message, std::size_t size = 20);
  // The word fixed to 23 columns with its suffix.
  std::string fixed(u32 message, const char* suffix);

 private:
  const std::string& raw(u32 message);
  std::vector<std::pair<u32, std::string>> raw_;
};

// A format whose every "%s" is the next of `words`.
void form(Out& out, const char* format, const std::vector<std::string>& words);

// A list: each entry a newline, four blanks and the entry.
void list(Out& out, std::initializer_list<const char*> entries);

// A two-column grid: the header filled to `headerWidth`, then the units of
// `units` (", " between units; see ktluscus.cpp), broken into lines.
void grid(Out& out, Words& words, const std::string& header, std::size_t headerWidth,
          const char* units);

// A DISPLAY keyword grid: the first lines from `format` and `words`, then
// the keyword lines ("/" between lines; "+" joins a cell to the one before).
void keywords(Out& out, const char* format, const std::vector<std::string>& words,
              const char* lines);

// Writes one text at `text` within the room of this thread.
template <class F>
int32_t write(char* text, F build) {
  if (text == nullptr) return 0;
  Out out(text, room());
  Words words;
  build(out, words);
  return out.written();
}

}  // namespace usage
