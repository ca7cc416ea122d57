// Path arithmetic on texts, the way the page's "path" commands answer it:
// "/" separated, nothing looked up on disk (resolve takes the current
// directory as an argument).
//
//   normalizePath("a/./b/../c/")       // "a/c/"
//   joinPaths({"a", "../b", "c.txt"})  // "b/c.txt"
//   pathBaseName("/x/report.pdf", ".pdf")  // "report"
//
// Conventions the page can rely on:
// - "." segments go, ".." folds into the segment before it. A ".." with
//   nothing before it stays in a relative path (dropping it would name
//   another place) and goes at the root of an absolute one ("/.." is "/").
// - A result that would be empty is ".".
// - A trailing "/" of the input stays on the result.
// - Empty texts in a list of parts add nothing.
//
// Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

std::string normalizePath(std::string_view path);

// The parts with a "/" between them, normalised; an absolute part does not
// restart the path ("a" and "/b" give "a/b").
std::string joinPaths(const std::vector<std::string>& parts);

// From `currentDirectory`, each part appended in turn, an absolute part
// replacing what was built so far; then normalised.
std::string resolvePaths(std::string_view currentDirectory, const std::vector<std::string>& parts);

bool isAbsolutePath(std::string_view path);

// A relative path of plain names ("icons", "a/b"): not empty, not absolute,
// no empty, "." or ".." segment, so it names a place below wherever it is
// joined and nowhere else.
bool isPlainRelativePath(std::string_view path);

// The directory part, as dirname(1) gives it ("a" gives ".", "/a" gives "/");
// none for "" and for "/", which have no parent.
std::optional<std::string> pathParent(std::string_view path);

// The last segment, without `ext` when the segment ends with it and is
// longer than it; none when the path has no named last segment ("", "/",
// or a last segment "." or "..").
std::optional<std::string> pathBaseName(std::string_view path, std::string_view ext = {});

// What follows the last "." of the last segment; none when the segment has
// no ".", starts with its only one (".profile"), or is no name at all.
std::optional<std::string> pathExtension(std::string_view path);

}  // namespace kivo
