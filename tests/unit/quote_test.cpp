// A template remembers which binding fills each placeholder after its first
// expansion; later calls that name their bindings otherwise (other order,
// other storage) or wrongly must still be resolved by name.
#include "tokenstream/quote.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wlgen::ts {
namespace {

TEST(Quote, BindingsAreMatchedByNameWhateverTheCallBefore) {
  const Template t("fn $name() -> $type { $body }");
  const TokenStream expected = parse("fn f() -> u32 { 1 }");
  EXPECT_EQ(t.expand({{"name", ident("f")}, {"type", ident("u32")}, {"body", int_lit(1)}}),
            expected);
  // The same names in another order, held in strings of this call.
  const std::string body = "body", name = "name", type = "type";
  EXPECT_EQ(t.expand({{body, int_lit(1)}, {name, ident("f")}, {type, ident("u32")}}), expected);
  // After a call that resolved, a wrong name or a missing binding still stops.
  EXPECT_THROW(t.expand({{"name", ident("f")}, {"typ", ident("u32")}, {"body", int_lit(1)}}),
               std::logic_error);
  EXPECT_THROW(t.expand({{"name", ident("f")}, {"type", ident("u32")}}), std::logic_error);
  EXPECT_EQ(t.expand({{"name", ident("f")}, {"type", ident("u32")}, {"body", int_lit(1)}}),
            expected);
}

TEST(Quote, OneTemplateFromManyThreads) {
  const Template t("$a + $b");
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::string a = "a", b = "b";  // names in storage of each thread
      for (int k = 0; k < 200; ++k) {
        const bool swap = (i + k) % 2 == 0;
        const TokenStream x = ident("x" + std::to_string(i)), y = ident("y");
        const TokenStream got = swap ? t.expand({{b, y}, {a, x}}) : t.expand({{"a", x}, {"b", y}});
        ok[i] += got == parse("x" + std::to_string(i) + " + y");
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 200) << i;
}

}  // namespace
}  // namespace wlgen::ts
