// A CAS session with the hypervisor's service secret: a temporary "zok.local.credentials"
// node asks the scripted hypervisor "secret?", and the session logs in by secret against
// the test CAS; its attempts, their spacing and their outcome by the hypervisor's answer.
#include "ZOKCASSession.h"
#include "ZOKConnectionInfos.h"
#include "ZOKContext.h"
#include "ZOKGranting.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKTestHttpServer.h"
#include "ZOKTestHypervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

using Clock = std::chrono::steady_clock;

class SessionBySecret : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hypervisor_.Listening());
        ASSERT_GT(cas_.Port(), 0);
        hypervisor_.SetRequestAnswer([this](HypervisorMessage const& request) -> std::optional<RequestAnswer> {
            if (request.name != "secret?")
                return std::nullopt;
            std::lock_guard lock(mutex_);
            asked_.push_back({Clock::now(), request.clientId});
            return RequestAnswer{answer_};
        });
    }

    // An identity of user "svc-user" from host "acme-1", its CAS server the test one.
    std::unique_ptr<ConnectionInfos> Identity()
    {
        JSON::JIStream onBehalf;
        onBehalf.Parse(StringView(std::string(
            R"({"credentials":{"cas:serviceResponse":{"cas:authenticationSuccess":{"cas:user":"svc-user"}}},)"
            R"("host":"acme-1"})")));
        auto infos = std::make_unique<ConnectionInfos>(&context_, onBehalf);
        Granting granting("ZOK.Hypervisor", cas_.CasUrl(), "", 5.0, false);
        infos->Update(&granting);
        return infos;
    }

    struct Asked {
        Clock::time_point at;
        int client;
    };

    TestHypervisor hypervisor_;
    HttpTestServer cas_;
    ContextImpl context_{hypervisor_.Url()};
    std::mutex mutex_;
    std::string answer_;        // mutex_
    std::vector<Asked> asked_;  // mutex_
};

} // namespace

TEST_F(SessionBySecret, AttemptsAndOutcomeFollowTheHypervisorsAnswer)
{
    struct Case {
        char const* name;
        std::string answer;
        size_t attempts;
        bool session;
        bool tgc;
        std::vector<std::string> casRequests;
    };
    Case const cases[] = {
        {"no authentication settings: one attempt, no session", "{}", 1, false, false, {}},
        {"an empty name: two attempts, no session", R"({"name":"","key":"s3cr3t-value"})", 2, false, false, {}},
        {"a good secret: a logged-in session", R"({"name":"brannock-service","key":"s3cr3t-value"})", 1, true, true,
         {"GET /kf/api/v2/batch/ticket?identifier=svc-user name=brannock-service secret=s3cr3t-value",
          "GET /kf/api/login/cas/transient?tgt=TT"}},
        {"a refused secret: the second attempt's session all the same", R"({"name":"brannock-service","key":"no"})",
         2, true, false,
         {"GET /kf/api/v2/batch/ticket?identifier=svc-user name=brannock-service secret=no",
          "GET /kf/api/v2/batch/ticket?identifier=svc-user name=brannock-service secret=no"}},
    };
    for (Case const& c : cases) {
        {
            std::lock_guard lock(mutex_);
            answer_ = c.answer;
            asked_.clear();
        }
        cas_.Record(true);
        std::unique_ptr<ConnectionInfos> infos = Identity();
        std::unique_ptr<CASSession> session(infos->RequestCASSessionBySecret());
        EXPECT_EQ(session != nullptr, c.session) << c.name;
        if (session) {
            EXPECT_EQ(session->HasTGC(), c.tgc) << c.name;
        }
        std::vector<std::string> requests;
        for (std::string line : cas_.Record(true))
            requests.push_back(line.substr(0, line.find("TT-") == std::string::npos ? line.size() : line.find("TT-") + 2));
        EXPECT_EQ(requests, c.casRequests) << c.name;
        std::lock_guard lock(mutex_);
        ASSERT_EQ(asked_.size(), c.attempts) << c.name;
        if (c.attempts == 2) {
            EXPECT_GE(asked_[1].at - asked_[0].at, std::chrono::milliseconds(1900)) << c.name;
            // Each attempt on a node of its own.
            EXPECT_NE(asked_[0].client, asked_[1].client) << c.name;
        }
    }
    // Every "secret?" came from a node of pool "zok.local.credentials".
    for (HypervisorMessage const& m : hypervisor_.Messages())
        if (m.name == "createNode") {
            EXPECT_EQ(m.Json().ReadStringView("pool").ToString(), "zok.local.credentials");
        }
}

TEST_F(SessionBySecret, WithoutContextOrAnswerThereIsNoSession)
{
    ConnectionInfos bare(nullptr, std::string("acme"));
    EXPECT_EQ(bare.RequestCASSessionBySecret(), nullptr);

    // No answer within the wait: two attempts, then nothing.
    hypervisor_.SetRequestAnswer([](HypervisorMessage const&) -> std::optional<RequestAnswer> {
        return RequestAnswer{"{}", 30000};
    });
    ContextImpl gone("127.0.0.1:1");
    ConnectionInfos far(&gone, std::string("acme"));
    auto const start = Clock::now();
    EXPECT_EQ(far.RequestCASSessionBySecret(), nullptr);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}
