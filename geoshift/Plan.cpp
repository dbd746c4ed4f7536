// SPDX-License-Identifier: BSD-3-Clause
#include "Plan.h"

#include <numeric>

namespace {

// Lists drawn together by one shape (its coordinates and its normals).
class ListGroups {
public:
  explicit ListGroups(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  int find(int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  }
  void join(int a, int b) { parent[find(a)] = find(b); }

private:
  std::vector<int> parent;
};

}  // namespace

// Lists drawn together (coordinates and normals of one shape) move together.
// A group of lists is edited when every shape drawing from it does so under
// one model matrix and none of them needs a correction; otherwise none of its
// lists is edited and every place drawing from it is corrected instead. A
// corrected place corrects everything in it, which can pull more groups over,
// and those their places: whatever the survey joined is corrected together.
Plan planFor(const Survey &survey, bool mirrors) {
  Plan plan;
  plan.wholeModel = survey.wholeModel;
  if (survey.wholeModel) {
    // Nothing is edited and no part corrected: the one movement at the top
    // moves everything, and after every reset it is needed once more.
    for (size_t i = 0; i < survey.resets.size(); ++i) {
      if (survey.resets[i].parent)
        plan.movedResets.push_back(static_cast<int>(i));
      else
        plan.exact = false;
    }
    return plan;
  }

  const std::vector<VertexList> &lists = survey.lists;
  ListGroups groups(lists.size());
  for (const ShapeUse &use : survey.uses)
    if (use.coords >= 0 && use.normals >= 0) groups.join(use.coords, use.normals);
  const auto groupOf = [&](const ShapeUse &use) {
    return use.coords >= 0 ? groups.find(use.coords) : use.normals >= 0 ? groups.find(use.normals) : -1;
  };

  UnionFind units = survey.units;
  std::vector<char> seeded = survey.seeded;
  if (mirrors)
    for (const ShapeUse &use : survey.uses)
      if (use.makesNormals && !use.normalsFollowOrder && use.unit >= 0) seeded[use.unit] = 1;
  std::vector<char> drawn(lists.size(), 0);
  std::vector<SbMatrix> model(lists.size());
  for (const ShapeUse &use : survey.uses) {
    const int group = groupOf(use);
    if (group < 0) continue;
    if (!drawn[group]) {
      drawn[group] = 1;
      model[group] = use.model;
    } else if (!(model[group] == use.model)) {
      seeded[lists[group].unit] = 1;
    }
  }

  std::vector<char> needs(units.size(), 0);
  for (size_t i = 0; i < units.size(); ++i)
    if (seeded[i]) needs[units.find(static_cast<int>(i))] = 1;
  const auto isCorrected = [&](int unit) { return needs[units.find(unit)] != 0; };
  std::vector<char> placeCorrected(survey.places.size(), 0);
  for (size_t i = 0; i < survey.places.size(); ++i) {
    placeCorrected[i] = isCorrected(survey.places[i].unit);
    if (placeCorrected[i]) plan.corrected.push_back(static_cast<int>(i));
  }

  for (size_t i = 0; i < lists.size(); ++i) {
    const int group = groups.find(static_cast<int>(i));
    if (isCorrected(lists[group].unit) || lists[i].fixed) continue;
    if (drawn[group]) {
      plan.edits.emplace_back(static_cast<int>(i), model[group]);
    } else {
      // No shape draws it: it moves with the place it stands in.
      const int place = lists[i].firstPlace;
      if (place < 0 || !placeCorrected[place]) plan.edits.emplace_back(static_cast<int>(i), lists[i].firstModel);
    }
  }

  // A reset in a corrected part needs the movement after it; one that cannot
  // take it there, or one in a part corrected at one place but edited at
  // another, would leave what follows it unmoved or moved twice.
  for (size_t i = 0; i < survey.resets.size(); ++i) {
    const Reset &reset = survey.resets[i];
    size_t correctedPlaces = 0;
    for (const Slot &slot : reset.places) {
      const auto found = survey.placeAt.find(slot);
      if (found != survey.placeAt.end() && placeCorrected[found->second]) ++correctedPlaces;
    }
    if (correctedPlaces == 0) continue;
    if (!reset.parent || correctedPlaces != reset.places.size()) plan.exact = false;
    if (reset.parent) plan.movedResets.push_back(static_cast<int>(i));
  }
  return plan;
}
