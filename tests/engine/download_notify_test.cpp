// The progress function and context an item installation hands to a
// downloading handler through the entry's reserved attributes.
#include "engine/download_notify.h"

#include <gtest/gtest.h>

namespace Kestrane::Assistant {
namespace {

void First(Network::DownloadProgress*) {}
void Second(Network::DownloadProgress*) {}

TEST(DownloadNotify, EachFunctionAndContextComeBackAsStored) {
  ConfigEntry a, b;
  StoreDownloadNotify(a, {&First, -7});
  StoreDownloadNotify(b, {&Second, 2147483647});
  DownloadNotify ra = ReadDownloadNotify(a), rb = ReadDownloadNotify(b);
  EXPECT_EQ(ra.progress, &First);
  EXPECT_EQ(ra.context, -7);
  EXPECT_EQ(rb.progress, &Second);
  EXPECT_EQ(rb.context, 2147483647);
  // Stored again without a function, the entry downloads without progress.
  StoreDownloadNotify(a, {nullptr, 5});
  EXPECT_EQ(ReadDownloadNotify(a).progress, nullptr);
  EXPECT_EQ(ReadDownloadNotify(a).context, 0);
}

TEST(DownloadNotify, AnythingButAStoredHandleMeansNoProgress) {
  struct Case {
    const char* notify;
    const char* para;
  } cases[] = {
      {nullptr, nullptr},        // a group entry: never stored
      {"1", nullptr},            // context missing
      {"99999", "0"},            // names no registered function
      {"0x1", "0"},              // not decimal
      {"1 ", "0"},               // trailing text
      {"-1", "0"},               // not a handle
      {"1", "4294967296"},       // context beyond 32 bits
      {"140737488355328", "0"},  // an address, as a careless writer would store it
  };
  ConfigEntry registered;
  StoreDownloadNotify(registered, {&First, 0});  // handle 1 exists
  for (const Case& c : cases) {
    ConfigEntry e;
    if (c.notify) e.attributes.Set(kDownloadNotifyAttribute, c.notify);
    if (c.para) e.attributes.Set(kDownloadParaAttribute, c.para);
    const DownloadNotify n = ReadDownloadNotify(e);
    EXPECT_EQ(n.progress, nullptr) << (c.notify ? c.notify : "(none)");
    EXPECT_EQ(n.context, 0) << (c.notify ? c.notify : "(none)");
  }
}

}  // namespace
}  // namespace Kestrane::Assistant
