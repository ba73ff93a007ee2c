import type { Component } from 'vue'

export interface DataTableColumn {
  /** The row field shown; also names the cell slot "cell-<key>". */
  key: string
  label: string
  width?: string
  align?: 'left' | 'right' | 'center'
}

export interface ActionMenuItem {
  label: string
  icon?: Component
  onClick: () => void
  /** false hides the item. */
  show?: boolean
  variant?: 'danger'
}

export type IconSize = 'xs' | 'sm' | 'md' | 'lg' | 'xl' | '2xl'
