#pragma once
// Inputs of about 1.5 MB built to push each redaction rule to its slowest
// path: the test checks what comes out, the benchmark how long it takes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

inline std::vector<std::string> redaction_worst_cases() {
  auto repeat = [](std::string_view unit, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += unit;
    return s;
  };
  const std::size_t n = 1'500'000;
  return {
      repeat("-----BEGIN RSA PRIVATE KEY-----\n", n),
      "-----BEGIN " + repeat("A", n),
      repeat("authorization: bearer ", n),
      repeat("eyJa.eyJ", n),
      repeat("sk-", n),
      repeat("password ", n) + "x",
      "aws_secret_access_key" + repeat(" ", n),
      repeat("a.", n) + "@",
      "a@" + repeat("a-", n),
      repeat("a.b.c@", n),
      "/home/" + repeat("a ", n),
      "/Users/" + repeat("a'b ", n),
      "C:\\Users\\" + repeat("x ", n),
      repeat("C:\\Users\\", n),
      repeat("%2Fhome%2F", n),
      repeat("c%3A%5Cusers%5C", n),
      repeat("x/AppData", n),
      repeat("\\", n),
      repeat("/Users/a/Users/a", n),
  };
}

}  // namespace test_support
