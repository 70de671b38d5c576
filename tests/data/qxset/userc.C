(userc
	:options (
		:keep_alive (true)
		:silent_mode (false)
		:"default key scheme" (IKE)
		:timeout (900)
	)
	:sites (
		: (site1.example.com
			:display ("Head office")
			:gateways (
				: (gw1
					:ipaddr (10.0.0.1)
					:"display name" ("Main gateway")
					:address 10.0.0.1
				)
				: (gw2
					:ipaddr (10.0.0.2)
					:peers (
						: gw1
					)
				)
			)
		)
		: (branch-2@corp
			:gateways (
				: (gw3
					:ipaddr (172.16.5.1)
					:BackupGws (
						: (gw4)
						: ()
					)
				)
			)
			:"user name" ("J. O'Brien")
		)
	)
)
