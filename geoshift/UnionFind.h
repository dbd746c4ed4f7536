// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <vector>

// Sets of things that are corrected together.
class UnionFind {
public:
  int add() {
    parent.push_back(static_cast<int>(parent.size()));
    return parent.back();
  }
  // Climbs to the element that is its own parent, halving the path on the way.
  int find(int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  }
  void join(int a, int b) {
    // A negative index joins nothing; otherwise b's root stands for both sets.
    if (a >= 0 && b >= 0) parent[find(a)] = find(b);
  }
  size_t size() const { return parent.size(); }

private:
  std::vector<int> parent;
};
