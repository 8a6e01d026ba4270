/*
 * Checks the start-up banner: the lines that list listening addresses, the logo lines, the whole
 * text, and how that text prints without colours. Small builders make the addresses and settings,
 * and the expected strings are written out by hand, escape codes included. The tests go from the
 * parts to the whole: address and logo lines on their own first, then banner_text, whose result is
 * finally passed through a TerminalPrinter into a string stream.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "banner.hpp"
#include "ui.hpp"

namespace tallowmere_cli {
namespace {

using quillvane::http::server::SocketAddress;
using quillvane::util::Ipv4Address;
using quillvane::util::Ipv6Address;

// Terminal escape codes for the foreground colour: 34 is blue, 32 is green, and 39 goes back to
// the default foreground while leaving other attributes alone.
const std::string kBlue = "\x1b[34m";
const std::string kGreen = "\x1b[32m";
const std::string kReset = "\x1b[39m";

SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port = 53317) {
  return {Ipv4Address{{a, b, c, d}}, port};
}

// An IPv6 address from its first two bytes and its last byte.
SocketAddress v6(std::uint8_t first, std::uint8_t second, std::uint8_t last, std::uint16_t port = 53317) {
  // The braces zero all the bytes, so those not set below stay 0 and the address prints in its
  // short form: v6(0x20, 0x01, 1) is 2001::1.
  Ipv6Address address{};
  address.bytes[0] = first;
  address.bytes[1] = second;
  address.bytes[15] = last;
  return {address, port};
}

struct LinesCase {
  const char* name;
  std::vector<SocketAddress> addresses;
  std::vector<std::string> lines;
  friend std::ostream& operator<<(std::ostream& os, const LinesCase& c) { return os << c.name; }
};

class ListenAddressLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(ListenAddressLines, OneLinePerAddressOrIpv6Group) {
  EXPECT_EQ(listen_address_lines(GetParam().addresses, "https"), GetParam().lines);
}

// IPv6 addresses share a line by kind, and the first of a kind stands for the rest. fd18::1 and
// fc00::2 are one kind and give fd18::1 (+1 more), while fe80::3 gets its own line. Addresses
// under 2001:: and fe80:: count as the same kind, so five of them give one line with +4.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenAddressLines,
    ::testing::Values(
        LinesCase{"none", {}, {}},
        LinesCase{"ipv4 in the given order",
                  {v4(10, 0, 0, 2), v4(192, 168, 1, 5)},
                  {" - https://10.0.0.2:53317", " - https://192.168.1.5:53317"}},
        LinesCase{"five global and link-local ipv6 are one kind",
                  {v6(0x20, 0x01, 1), v6(0x20, 0x01, 2), v6(0x20, 0x01, 3), v6(0xfe, 0x80, 4), v6(0xfe, 0x80, 5)},
                  {" - https://[2001::1]:53317 (+4 more)"}},
        LinesCase{"unique-local then link-local",
                  {v6(0xfd, 0x18, 1), v6(0xfc, 0x00, 2), v6(0xfe, 0x80, 3)},
                  {" - https://[fd18::1]:53317 (+1 more)", " - https://[fe80::3]:53317"}},
        LinesCase{"ipv4 does not break an ipv6 group's kind",
                  {v4(10, 0, 0, 1), v6(0xfd, 0x18, 1), v6(0x20, 0x01, 1), v6(0x20, 0x01, 2)},
                  {" - https://10.0.0.1:53317", " - https://[fd18::1]:53317", " - https://[2001::1]:53317 (+1 more)"}},
        LinesCase{"other port", {v4(10, 0, 0, 2, 8080), v6(0xfd, 0x18, 1, 8080)},
                  {" - https://10.0.0.2:8080", " - https://[fd18::1]:8080"}}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores here, so "other port" becomes
      // other_port. Two names must not become equal this way.
      std::string name = info.param.name;
      // isalnum is undefined for negative values, hence the cast to unsigned char.
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST(ListenAddressLines, SchemeIsTheCallers) {
  EXPECT_EQ(listen_address_lines({v4(10, 0, 0, 2)}, "http"), std::vector<std::string>{" - http://10.0.0.2:53317"});
}

TEST(VersionLine, NameAndVersionFollowTheSecondAndThirdLogoLines) {
  // The index counts from 0, and the reset comes before the added text, so only the logo part is
  // blue.
  EXPECT_EQ(version_line(0, "ab"), kBlue + "ab" + kReset);
  EXPECT_EQ(version_line(1, "ab"), kBlue + "ab" + kReset + "  Tallowmere CLI");
  EXPECT_EQ(version_line(2, "ab"), kBlue + "ab" + kReset + "  v1.19.0");
  EXPECT_EQ(version_line(3, "ab"), kBlue + "ab" + kReset);
}

class BannerText : public ::testing::Test {
 protected:
  // The port goes into the identity only. The listening lines take theirs from the addresses, so a
  // test has to pass it in both places.
  storage::Settings settings(std::uint16_t port) {
    auto identity = std::make_shared<storage::DeviceIdentity>();
    identity->alias = "Desk";
    identity->port = port;
    return storage::Settings{"/home/u/.config/tallowmere-cli", "/home/u/Downloads",
                             storage::PairedStore("/home/u/.config/tallowmere-cli/paired-v2.json", {}), identity};
  }

  // There is no newline after the fourth line: the full layout adds two, one to end it and one for
  // the blank line.
  static std::string logo() {
    return kBlue + " ▄▀ ▀ ▀▄ " + kReset + "\n" + kBlue + "▄ ▄███▄ ▄" + kReset + "  Tallowmere CLI\n" + kBlue +
           "▀ ▀███▀ ▀" + kReset + "  v1.19.0\n" + kBlue + " ▀▄ ▄ ▄▀ " + kReset;
  }
  static std::string label(const std::string& text) { return kGreen + text + kReset; }
};

TEST_F(BannerText, LaysOutSettingsAndAddresses) {
  const std::string expected = logo() + "\n\n" + label("Alias:") + " Desk\n" + label("Port:") + " 8080\n" +
                               label("Destination:") + " /home/u/Downloads\n" + label("Config:") +
                               " /home/u/.config/tallowmere-cli\n" + label("Listening on:") +
                               "\n - https://10.0.0.2:8080\n - https://192.168.1.5:8080\n\n"
                               "Ready to accept requests.\n\n";
  EXPECT_EQ(banner_text(settings(8080), {v4(10, 0, 0, 2, 8080), v4(192, 168, 1, 5, 8080)}), expected);
}

TEST_F(BannerText, SaysSoWhenNoInterfaceQualifies) {
  const std::string text = banner_text(settings(53317), {});
  EXPECT_NE(text.find(label("Listening on:") + "\n - (no network interface found)\n\nReady to accept requests.\n\n"),
            std::string::npos)
      << text;
}

TEST_F(BannerText, PrintedToAFileOrUnderNoColorItHasNoColours) {
  const std::string banner = banner_text(settings(8080), {v4(10, 0, 0, 2, 8080)});
  // The same text with the escape codes gone. It must end in a newline, as the loop below copies
  // only finished lines.
  const std::string plain =
      " ▄▀ ▀ ▀▄ \n▄ ▄███▄ ▄  Tallowmere CLI\n▀ ▀███▀ ▀  v1.19.0\n ▀▄ ▄ ▄▀ \n\nAlias: Desk\nPort: 8080\n"
      "Destination: /home/u/Downloads\nConfig: /home/u/.config/tallowmere-cli\nListening on:\n"
      " - https://10.0.0.2:8080\n\nReady to accept requests.\n\n";
  struct Case {
    PrinterOutput output;
    std::string line_end;
  };
  // Both runs drop the colours, but only the terminal one ends its lines with a carriage return
  // and a newline.
  for (const Case& c : {Case{{.terminal = false, .colours = false}, "\n"}, Case{{.terminal = true, .colours = false}, "\r\n"}}) {
    std::ostringstream out;
    TerminalPrinter printer(out, [] { return std::uint16_t{80}; }, c.output);
    printer.print_plain(banner);
    std::string expected;
    for (std::size_t start = 0, end; (end = plain.find('\n', start)) != std::string::npos; start = end + 1)
      expected += plain.substr(start, end - start) + c.line_end;
    EXPECT_EQ(out.str(), expected) << c.output.terminal;
  }
}

}  // namespace
}  // namespace tallowmere_cli
