// journal.h: one log of the calls that the stand-in filters, pins, allocators and the
// recording flow manager receive, shared by all of them and read by tests.
#ifndef SIM_FLOW_JOURNAL_H
#define SIM_FLOW_JOURNAL_H

#include <mutex>
#include <string>
#include <vector>

namespace flowsim {

class Journal {
public:
    void Log(std::string entry)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_entries.push_back(std::move(entry));
    }
    std::vector<std::string> Entries()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_entries;
    }
    size_t Count(const std::string& entry)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const std::string& e : m_entries)
            n += e == entry;
        return n;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_entries.clear();
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_entries;
};

}  // namespace flowsim

#endif
