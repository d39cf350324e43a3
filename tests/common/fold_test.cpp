/*
 * Runs fold_for_search over pairs of input and expected text: case and accents go and ligatures
 * open into two letters, while Chinese, × ÷ Þ and the cut-off byte \xC3 pass unchanged.
 */
#include <gtest/gtest.h>

#include "common/text.h"

namespace lojix {
namespace {

TEST(FoldForSearch, Table) {
  struct Case {
    const char* text;
    const char* folded;
  };
  for (const Case& c : {Case{"Água Mineral", "agua mineral"}, Case{"ÓLEO", "oleo"}, Case{"Açúcar", "acucar"},
                        Case{"São Vicente", "sao vicente"}, Case{"Straße", "strasse"}, Case{"Œuvre", "oeuvre"},
                        Case{"Łódź", "lodz"}, Case{"牛奶 Leite", "牛奶 leite"}, Case{"× ÷ Þ", "× ÷ Þ"},
                        Case{"", ""}, Case{"\xC3", "\xC3"}}) {
    EXPECT_EQ(fold_for_search(c.text), c.folded) << c.text;
  }
}

}  // namespace
}  // namespace lojix
