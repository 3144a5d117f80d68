# The headers a program built against the installed library may include, by family: the
# one list the install rules and the outside build read. A header named here must include
# only headers named here (the outside build compiles them all against the install), and
# README.md lists them. Implementation headers (the engine, the transports, *Impl.h of the
# handles) stay out.
set(BRANNOCK_PUBLIC_HEADERS
  # Core: result codes, views, buffers, messages, trace contexts, time.
  core/ZOKResult.h core/ZOKStringView.h core/ZOKBinary.h core/ZOKBinaryReader.h
  core/ZOKBinaryWriter.h core/ZOKMessage.h core/ZOKTraceContext.h core/ZOKClock.h
  core/ZOKCUID.h platform/vex/VEXUnicodeString.h
  # JSON reader, writer and visitor.
  core/json/ZOKJIStream.h core/json/ZOKJOStream.h core/json/ZOKJVisitor.h
  # Nodes: the node and its callbacks, its launcher and context, peers, pools, channels,
  # criteria, options, answers, interruptions, balancers, hypervisor identifiers.
  runtime/ZOKNode.h runtime/ZOKNodeCallbacks.h runtime/ZOKNodesLauncher.h runtime/ZOKContext.h
  runtime/ZOKProcess.h runtime/ZOKNodeSettings.h runtime/ZOKConnectionType.h
  runtime/ZOKNodeId.h runtime/ZOKNodePool.h runtime/ZOKChannel.h runtime/ZOKChannelId.h
  runtime/ZOKChannelInfos.h runtime/ZOKClient.h runtime/ZOKCriterion.h runtime/ZOKSendOptions.h
  runtime/ZOKStopOptions.h runtime/ZOKExecuteOptions.h runtime/ZOKInterruption.h
  runtime/ZOKResults.h runtime/ZOKMessageBalancer.h runtime/ZOKHypervisorIdentifier.h
  # Log and trace.
  logging/ZOKLog.h logging/ZOKLoggerLib.h logging/tracepoints/ZOKTracepointList.h
  logging/ZOKTrace.h logging/ZOKSelectTracer.h logging/ZOKLoggerNodeSettings.h
  # Authentication.
  auth/ZOKAuthenticationSettings.h auth/ZOKAuthenticationServices.h auth/ZOKCASSession.h
  auth/ZOKConnectionInfos.h auth/ZOKCredentials.h
  auth/ZOKGranting.h auth/ZOKHttpClient.h
  # The embeddable hypervisor and its settings, with the transport pieces its object holds.
  hypervisor/ZOKEmbeddedHypervisor.h hypervisor/ZOKHypervisorImpl.h
  hypervisor/ZOKHypervisorSettingsImpl.h hypervisor/ZOKAutoScalingCriterion.h
  hypervisor/ZOKElasticScalabilitySettings.h hypervisor/ZOKExecuteAutoScalingOptions.h
  hypervisor/ZOKHypervisorCategory.h hypervisor/ZOKPoolResource.h hypervisor/ZOKUsage.h
  transport/ZOKConnectorComposite.h transport/ZOKOutputs.h transport/ZOKOutput.h
  transport/ZOKHeader.h core/ZOKAdaptiveMutex.h
)
