// The log-type parsers and the log event's renderings over any message: fields or the raw text,
// never a crash or a read past the fields. The first byte chooses the log type.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "destinations/output_format.h"
#include "fuzz_support.h"
#include "logaudit/log_event.h"
#include "logaudit/log_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Velun::fuzz::quietLogging();
  static const char* const types[] = {"ApacheLog",  "ExchMTLog",     "Exch2008MTLog", "Exch2013MTLog",
                                      "IISWebLog",  "ISAFWSLog",     "ISAWebLog",     "MSProxySvr",
                                      "SMTPSvcLog", "SquidProxyLog", "VMSLog",        "GenericLog"};
  if (size == 0) return 0;
  const std::string type = types[data[0] % (sizeof types / sizeof types[0])];
  const std::string message(reinterpret_cast<const char*>(data) + 1, size - 1);
  boost::property_tree::ptree tree;
  LogAudit::parseLogMessage(type, message, tree);

  auto event = std::make_shared<LogAudit::Event>(type, "C:\\logs\\fuzz.log", message,
                                                 LogAudit::Event::Criticalities{1, 2, 3, 4, 5, 6}, "host");
  for (std::int32_t format = 0; format <= 7; ++format) {
    Velun::OutputFormat descriptor;
    descriptor.type = format;
    (void)event->format(descriptor);
  }
  return 0;
}
