#include "commons/small_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace commons {
namespace {

// Texts on both sides of the in-word limit, the empty one and one with a zero byte.
TEST(SmallText, KeepsEveryTextWhateverItsLength) {
  const std::vector<std::string> texts = {
      "", "h2", "nan", "1234567", "12345678", std::string("a\0b", 3), std::string(300, 'x') + ".example"};
  for (const std::string& s : texts) {
    SmallText t(s);
    EXPECT_EQ(t.view(), s);
    EXPECT_EQ(t.size(), s.size());
    EXPECT_EQ(t.empty(), s.empty());
    EXPECT_EQ(t.str(), s);
    EXPECT_EQ(t, s);
    std::ostringstream os;
    os << t;
    EXPECT_EQ(os.str(), s);

    SmallText copy = t;
    EXPECT_EQ(copy, t);
    SmallText moved = std::move(copy);
    EXPECT_EQ(moved, s);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from text is empty
  }
}

// Assignments between every pair of lengths, self-assignment and assignment from a view of
// the text's own bytes.
TEST(SmallText, AssignmentsReplaceTheText) {
  const std::vector<std::string> texts = {"", "na", "1234567", "a.long.name.example"};
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      SmallText t(a);
      t = SmallText(b);
      EXPECT_EQ(t, b);
      SmallText u(a);
      u = b;
      EXPECT_EQ(u, b);
      SmallText v(a);
      const SmallText w(b);
      v = w;
      EXPECT_EQ(v, b);
    }
    SmallText t(a);
    const SmallText& same = t;
    t = same;
    EXPECT_EQ(t, a);
    t = t.view().substr(a.empty() ? 0 : 1);
    EXPECT_EQ(t, a.empty() ? "" : a.substr(1));
  }
  EXPECT_NE(SmallText("nan"), "na");
  EXPECT_TRUE(SmallText("nan") == std::string("nan"));
}

}  // namespace
}  // namespace commons
