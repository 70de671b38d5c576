(
	:netobj (netobj
		: (host1
			:type (host)
			:ipaddr (192.168.1.10)
			:comments ("first host")
		)
		: (host2
			:type (host)
			:ipaddr (192.168.1.11)
		)
		: (net1
			:type (network)
			:ipaddr (192.168.1.0)
			:netmask (255.255.255.0)
		)
		: (grp1
			:type (group)
			: host1
			: host2
		)
		: (grp2
			:type (group)
			: grp1
			: net1
		)
	)
	:servobj (servobj
		: (http
			:type (tcp)
			:port (80)
		)
		: (dns
			:type (udp)
			:port (53)
		)
	)
	:props (props
		:verbose (false)
		:log-props ()
	)
)
