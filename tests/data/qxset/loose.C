# site database, hand edited

(userc   # the root
  :options (
      :keep_alive (true)   # comment after a value
# a whole-line comment
      :_cache (stale
          :x (1)
      )
  )
  :sites (
    : (a.example
    )
    :   (b)
  )
)
trailing text never read
