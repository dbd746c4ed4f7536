// SPDX-License-Identifier: BSD-3-Clause
#include "PartMemo.h"

const PartVisit *PartVisits::finishedAt(const SbMatrix &model) const {
  // The lookup compares bits, not values, so matrices differing only in 0 and -0 count as
  // different.
  const auto found = byEntry.find(MatrixBits(model));
  // Until leavePart closes a survey, its state left behind is not filled in.
  if (found == byEntry.end() || !list[found->second].closed) return nullptr;
  return &list[found->second];
}

const PartVisit *PartVisits::firstFinished() const {
  if (list.empty() || !list.front().closed) return nullptr;
  return &list.front();
}

size_t PartVisits::start(const PartVisit &visit) {
  list.push_back(visit);
  byEntry.emplace(MatrixBits(visit.entry), list.size() - 1);
  return list.size() - 1;
}
