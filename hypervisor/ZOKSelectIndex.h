#pragma once

// Who selected whom among the registry's records: for each requester, the records that
// count a live selection of it. A record that leaves is taken out of those records
// alone, whatever the size of the registry.
#include <cstddef>
#include <set>
#include <unordered_map>

namespace ZOK {

class SelectIndex {
public:
    void Add(unsigned long long requesterId, unsigned long long chosenId) { chosen_[requesterId].insert(chosenId); }
    void Remove(unsigned long long requesterId, unsigned long long chosenId)
    {
        auto it = chosen_.find(requesterId);
        if (it == chosen_.end())
            return;
        it->second.erase(chosenId);
        if (it->second.empty())
            chosen_.erase(it);
    }
    // The records that count a selection by requesterId, in registry order; its entry goes.
    std::set<unsigned long long> Take(unsigned long long requesterId)
    {
        auto it = chosen_.find(requesterId);
        if (it == chosen_.end())
            return {};
        std::set<unsigned long long> chosen = std::move(it->second);
        chosen_.erase(it);
        return chosen;
    }
    std::size_t Count(unsigned long long requesterId) const
    {
        auto it = chosen_.find(requesterId);
        return it == chosen_.end() ? 0 : it->second.size();
    }

private:
    std::unordered_map<unsigned long long, std::set<unsigned long long>> chosen_;
};

} // namespace ZOK
