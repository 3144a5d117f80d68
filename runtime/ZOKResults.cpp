#include "ZOKResults.h"

#include "ZOKEngine.h"
#include "ZOKHypervisorHooks.h"
#include "ZOKNodeId.h"
#include "ZOKSendOptions.h"

namespace ZOK {

ResultsImpl::ResultsImpl(Engine& engine) : engine_(&engine) { engine.AddRef(); }

ResultsImpl::~ResultsImpl()
{
    if (engine_)
        engine_->Release();
}

bool ResultsImpl::Release(Results* results)
{
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return false;
    if (!joinPending_.load() || !engine_ || engine_->IsStopped())
        return true;
    // Nobody else holds it now: the queued join keeps it until Join has run.
    refCount_.store(1);
    joinPending_.store(false);
    if (engine_->PushResultsJoin(results))
        return false;
    // The queue is closed: no join can run any more, and a collector kept alive now
    // would never be freed nor wake whoever waits for it.
    refCount_.store(0);
    return true;
}

Result ResultsImpl::SendBinary(NodeId const& id, Binary const& payload, Results& results, int& requestId,
                               SendOptions const& options)
{
    if (!engine_)
        return E_FAIL;
    Result rc = engine_->Send(*getImpl(id), payload, results, requestId, options);
    if (succeeded(rc))
        joinPending_.store(true);
    return rc;
}

Result ResultsImpl::EmitBinary(Binary const& topic, Binary const& payload, Results& results,
                               EmitOptions const& options)
{
    if (!engine_)
        return E_FAIL;
    Result rc = engine_->Emit(topic, payload, results, options);
    if (rc == S_OK)
        joinPending_.store(true);
    return rc;
}

Results::Results(ResultsImpl* impl) : impl_(impl ? impl : new ResultsImpl()) {}

Results::Results(Engine& engine) : impl_(new ResultsImpl(engine)) {}

Results::Results(HypervisorHooks& hypervisor) : Results(hypervisor.CreateResults()) {}

Results::~Results() { delete impl_; }

Result Results::OnBinary(Binary const&, Channel&) { return E_NOTIMPL; }

Result Results::OnText(StringView const&, Channel&) { return E_NOTIMPL; }

Result Results::Join() { return E_NOTIMPL; }

void Results::Release()
{
    if (impl_->Release(this))
        delete this;
}

} // namespace ZOK
