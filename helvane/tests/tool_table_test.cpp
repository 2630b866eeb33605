// The table a provider declares its tools in: what is listed is exactly what is callable.
#include "helvane/ToolTable.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "helvane/ToolProvider.h"

namespace {

TEST(ToolTable, ListsAndRoutesOnlyOfferedToolsInDeclarationOrder) {
  bool betaOffered = false;
  int schemaBuilds = 0;
  TToolTable table;
  auto echo = [](const std::string& tag) {
    return [tag](const TJson& arguments, const std::string& requestId) {
      return TJson{{"tool", tag}, {"arguments", arguments}, {"request", requestId}};
    };
  };
  // Alpha has no offer predicate and is listed in both cases, so an empty predicate counts as
  // always offered; its schema builder counts its calls.
  table.Add({"alpha", "First.",
             [&] {
               ++schemaBuilds;
               return ObjectSchema(TJson::object());
             },
             echo("alpha"), {}});
  // Beta's predicate reads betaOffered by reference, so flipping the flag changes listing and
  // routing without touching the table.
  table.Add({"beta", "", [] { return ObjectSchema(TJson::object()); }, echo("beta"), [&] { return betaOffered; }});
  table.Add({"gamma", "Third.", [] { return ObjectSchema(TJson::object()); }, echo("gamma"), [] { return true; }});

  struct Case {
    bool betaOffered;
    std::string listed;
  };
  for (const Case& c : {Case{false, "alpha gamma "}, Case{true, "alpha beta gamma "}}) {
    betaOffered = c.betaOffered;
    TJson tools = TJson::array();
    table.AddTools(tools);
    std::string names;
    // Each name is followed by a blank, hence the trailing blank in the expected lists.
    for (const TJson& t : tools) names += t["name"].get<std::string>() + " ";
    EXPECT_EQ(names, c.listed);
    EXPECT_EQ(table.Handles("beta"), c.betaOffered);
    EXPECT_EQ(table.Find("beta") != nullptr, c.betaOffered);
  }
  // Schemas are built when listed (they may show the configuration); the definition has no _meta.
  EXPECT_EQ(schemaBuilds, 2);
  TJson tools = TJson::array();
  table.AddTools(tools);
  // betaOffered is still true from the last case, so index 1 is beta.
  EXPECT_EQ(JsonToText(tools[1]),
            R"({ "name" : "beta", "description" : "", "inputSchema" : { "type" : "object", "properties" : {}, )"
            R"("required" : [], "additionalProperties" : false } })");

  const TToolTable::THandler* gamma = table.Find("gamma");
  ASSERT_NE(gamma, nullptr);
  // The handler that Find returns gets the arguments and request id unchanged, and the echo hands
  // them back.
  EXPECT_EQ(JsonToText((*gamma)(TJson{{"x", 1}}, "REQ-00000003")),
            R"({ "tool" : "gamma", "arguments" : { "x" : 1 }, "request" : "REQ-00000003" })");
  EXPECT_EQ(JsonToText(table.Call("gamma", TJson::object(), "REQ-00000004")),
            R"({ "tool" : "gamma", "arguments" : {}, "request" : "REQ-00000004" })");
  // Once beta is no longer offered, Call refuses it by throwing std::runtime_error instead of
  // running it.
  betaOffered = false;
  try {
    table.Call("beta", TJson::object(), "REQ-00000005");
    ADD_FAILURE() << "a tool that is not offered ran";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown or disabled tool: beta");
  }
  // Names are compared exactly.
  for (const char* other : {"Alpha", "alpha ", "", "delta"}) {
    EXPECT_FALSE(table.Handles(other)) << other;
    EXPECT_EQ(table.Find(other), nullptr) << other;
  }
}

}  // namespace
